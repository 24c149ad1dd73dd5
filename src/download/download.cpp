#include "download/download.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "download/archive_sink.h"
#include "download/body_bound.h"
#include "download/ca_bundle.h"
#include "download/download_progress.h"
#include "download/entity_tag.h"
#include "download/fetched_body.h"
#include "download/minimum_rate.h"
#include "download/resume.h"
#include "download/resume_pause.h"
#include "download/signature.h"
#include "host/interrupt.h"
#include "host/room.h"
#include "host/status_line.h"
#include "host/trace.h"
#include "shown_text.h"

const char download_advice[] =
    ". Check your internet connectivity, proxy server, firewall, and virus scanner settings "
    "and rerun the installer.";

namespace {

/// The trace's line for the last request on `handle`, which ended with
/// `code` (see request_facts()).
std::string request_facts(CURL* handle, CURLcode code, const std::string& tag_line = "");

/// Replaces the payload's agent URL for the whole run, even when empty.
constexpr char agent_url_override_variable[] = "QZ_INTERNAL_INSTALL_AGENT_URL";

/// Bounds on the agent download, so that a hostile or broken server can hold
/// the installer neither forever nor in a redirect loop (with
/// minimum_transfer_rate(), nor by trickling). No bound limits the total
/// time: a large agent on a slow line must still arrive.
constexpr long download_max_redirects = 20;
constexpr long download_connect_timeout_seconds = 30;
/// libcurl's receive buffer, and the blocks in which the archive is written
/// and hashed: libcurl's default of 16 KiB makes a large agent cost six times
/// the receive calls per byte that the curl tool (100 KiB) needs. Larger than
/// the curl tool's, so that a fast line takes fewer of each;
/// not larger still, since the whole of it is touched once data arrives
/// quickly, and a run's memory should not depend on its line's speed.
constexpr std::size_t download_buffer_bytes = 256 * 1024;

const char* const check_settings = download_advice;

std::string library_text(CURLcode code) {
    return shown_text(curl_easy_strerror(code));
}

void report_setup_failure(ReportFn report, CURLcode code) {
    report("Error: Failed to initialize the installer - " + library_text(code) + "\n\n" +
               check_settings,
           true);
}

/// An interrupted run is no network failure: the transfer was ended on
/// purpose (see abort_when_interrupted()), so nothing is reported and the run
/// ends as every interrupted step does.
void report_request_failure(ReportFn report, CURLcode code) {
    if (code == CURLE_ABORTED_BY_CALLBACK && interrupted_by() != 0) {
        return;
    }
    report("Error: Download process failed - " + library_text(code) + "\n\n" + check_settings,
           true);
}

/// Sets options one after another and keeps the first failure, so that a
/// list of options reads as a list and is judged once.
class Options {
  public:
    explicit Options(CURL* handle) : handle_(handle) {}
    template <typename Value>
    Options& set(CURLoption option, Value value) {
        if (result_ == CURLE_OK) {
            result_ = curl_easy_setopt(handle_, option, value);
        }
        return *this;
    }
    CURLcode result() const { return result_; }

  private:
    CURL* handle_;
    CURLcode result_ = CURLE_OK;
};

bool starts_with_plain_http(const std::string& url) {
    static const char scheme[] = "http://";
    return url.size() >= sizeof scheme - 1 &&
           strncasecmp(url.c_str(), scheme, sizeof scheme - 1) == 0;
}

const mode_t archive_file_mode = 0600;

/// Whether `length` bytes and a block to spare fit in `directory`; when they
/// do not, `*needed` and `*available` say by how much. A place whose room
/// cannot be read is taken to fit: the writes then tell.
bool fits(const std::string& directory, curl_off_t length, unsigned long long* needed,
          unsigned long long* available) {
    const std::optional<unsigned long long> free = free_bytes(directory);
    if (!free) {
        return true;
    }
    *needed = static_cast<unsigned long long>(length) + block_size(directory);
    *available = *free;
    return *needed <= *free;
}

struct ResumedRequest;

/// The GET's body on its way into the archive. Its bound is set when its
/// first bytes arrive, the answer's headers being known then: a redirect's
/// body never reaches the callback.
struct ArchiveBody {
    ArchiveBody(CURL* handle, ArchiveSink* sink, int fd, std::string directory,
                curl_off_t head_length)
        : handle(handle),
          sink(sink),
          fd(fd),
          directory(std::move(directory)),
          head_length(head_length) {}

    CURL* handle;
    ArchiveSink* sink;
    int fd;
    std::string directory;
    /// What the HEAD announced (-1 or 0: nothing).
    curl_off_t head_length;
    bool bounded = false;
    BodyBound bound;
    /// The GET announced a length that the place has no room for; nothing
    /// was written.
    bool short_of_room = false;
    unsigned long long needed = 0;
    unsigned long long available = 0;
    /// Where this request's body starts in the file: 0, or where a resumed
    /// request takes the archive up (see ResumedRequest).
    curl_off_t offset = 0;
    ResumedRequest* resumed = nullptr;
    /// How many requests took the transfer up again.
    int retries = 0;
};

/// For a resumed request: judges its answer once and acts on it (see
/// take_up_answer() below); false when the answer is refused.
bool take_up_answer(ArchiveBody& body);

/// Sets the body's bound (see body_bound()); false when the GET announced
/// more than the place holds.
bool bound_body(ArchiveBody& body) {
    body.bounded = true;
    curl_off_t announced = -1;
    if (curl_easy_getinfo(body.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) !=
        CURLE_OK) {
        announced = -1;
    }
    // An encoded body's lengths, the GET's and the HEAD's alike, count the
    // encoded bytes, not the archive that libcurl decodes from them: the room
    // bounds it.
    const bool encoded = is_encoded(response_header(body.handle, "Content-Encoding"));
    if (encoded) {
        announced = -1;
    }
    if (announced > 0 && !fits(body.directory, announced, &body.needed, &body.available)) {
        body.short_of_room = true;
        return false;
    }
    body.bound = body_bound(announced, encoded ? -1 : body.head_length, file_system_room(body.fd));
    body.sink->set_limit(body.bound.bytes);
    return true;
}

/// libcurl body callback: hands the body to the sink. A short count is a
/// write error to libcurl, which ends the transfer; a body over its bound
/// (a chunked or endless one, which no Content-Length announced) ends it so
/// too, and says so.
std::size_t write_archive_data(char* data, std::size_t size, std::size_t count, void* context) {
    ArchiveBody& body = *static_cast<ArchiveBody*>(context);
    if (body.resumed != nullptr && !take_up_answer(body)) {
        return 0;
    }
    if (!body.bounded && !bound_body(body)) {
        return 0;
    }
    const std::size_t bytes = size * count;
    return body.sink->take(data, bytes) ? bytes : 0;
}

/// The body's bound as the trace tells it.
std::string bound_text(const ArchiveBody& body) {
    if (!body.bounded) {
        return "no body";
    }
    static const char* const sources[] = {"the GET's Content-Length", "the HEAD's Content-Length",
                                          "the room left less its reserve"};
    return "bound " + std::to_string(body.bound.bytes) + " bytes (" +
           sources[static_cast<int>(body.bound.source)] + ")";
}

const char* const downloading_the_agent = "download the install agent";

/// Empties the archive file for a second fetch and puts the offset back at
/// its start. A file that is still empty is not truncated: on ext4, a file
/// truncated to nothing is flushed to disk when it is closed (auto_da_alloc,
/// meant for programs that rewrite a file in place), which makes removing
/// the archive at the end of the run wait for that write, 100 ms and more
/// for a large agent.
bool start_anew(int fd) {
    struct stat info;
    if (fstat(fd, &info) != 0) {
        return false;
    }
    return (info.st_size == 0 || ftruncate(fd, 0) == 0) && lseek(fd, 0, SEEK_SET) == 0;
}

/// The directory part of `path` ("." when it has none).
std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

/// The host part of `url`, or "" when libcurl cannot parse it.
std::string host_of(const char* url) {
    std::string host;
    CURLU* parsed = curl_url();
    char* part = nullptr;
    if (parsed != nullptr &&
        curl_url_set(parsed, CURLUPART_URL, url, CURLU_DEFAULT_SCHEME) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
        host = part;
    }
    curl_free(part);
    curl_url_cleanup(parsed);
    return host;
}

/// What the archive's GET shows at a terminal while it runs.
struct TransferProgress {
    CURL* handle;
    StatusLine line;
    /// Counts from where this request's body starts in the file, so that a
    /// resumed request shows the whole archive's progress.
    const ArchiveBody* body;
};

/// The forms of the download's status line (see download_progress_forms()).
std::vector<std::string> progress_forms(CURL* handle, double elapsed, curl_off_t total,
                                        curl_off_t done) {
    const char* url = nullptr;
    curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url);
    const std::string host = url != nullptr ? host_of(url) : std::string();
    return download_progress_forms(host.empty() ? host : shown_text(host), elapsed, total, done);
}

/// Ends a transfer in progress once the run has been interrupted, and draws
/// the archive's progress (`data`, a TransferProgress, when not null).
int abort_when_interrupted(void* data, curl_off_t total, curl_off_t done, curl_off_t, curl_off_t) {
    if (interrupted_by() != 0) {
        return 1;
    }
    if (data != nullptr) {
        TransferProgress& progress = *static_cast<TransferProgress*>(data);
        if (progress.line.due()) {
            const curl_off_t before = progress.body->offset;
            progress.line.draw(progress_forms(progress.handle, progress.line.elapsed_seconds(),
                                              total > 0 ? before + total : total, before + done));
        }
    }
    return 0;
}

/// The agent is code that we run, and TLS is all that vouches for it: speak
/// nothing but HTTP(S), take a URL without a scheme as HTTPS rather than let
/// libcurl guess plain HTTP, never let a redirect fall back from HTTPS to
/// HTTP (only a URL that asks for plain HTTP may be redirected over it),
/// verify against the certificates that the user named (SSL_CERT_FILE,
/// SSL_CERT_DIR) or else the CA bundle of the system we run on (wherever that
/// distribution keeps it, whatever libcurl was built for), and do not wait
/// forever on a server that loops, stalls or trickles. A receive buffer as large as the
/// curl tool's keeps a large download as cheap in system calls. Every wait
/// (name resolution, connect, TLS handshake, a stalled body) ends within a
/// second of an interrupt: libcurl calls the progress function at least that
/// often, even while its resolver thread waits. No signal handling of its
/// own (interrupt.h owns every disposition), and no waiting for a resolver
/// thread that may never return (a lookup stuck in the C library) once the
/// transfer was aborted: the run ends right after, and the thread with it.
CURLcode configure_transfer(CURL* handle, const std::string& request_url,
                            const TrustedCertificates& trusted) {
    const char* const redirect_protocols =
        starts_with_plain_http(request_url) ? "http,https" : "https";
    const MinimumRate minimum = minimum_transfer_rate();
    const CURLcode code = Options(handle)
                              .set(CURLOPT_FOLLOWLOCATION, 1L)
                              .set(CURLOPT_PROTOCOLS_STR, "http,https")
                              .set(CURLOPT_DEFAULT_PROTOCOL, "https")
                              .set(CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols)
                              .set(CURLOPT_MAXREDIRS, download_max_redirects)
                              .set(CURLOPT_CONNECTTIMEOUT, download_connect_timeout_seconds)
                              .set(CURLOPT_LOW_SPEED_LIMIT, minimum.bytes_per_second)
                              .set(CURLOPT_LOW_SPEED_TIME, minimum.seconds)
                              .set(CURLOPT_BUFFERSIZE, static_cast<long>(download_buffer_bytes))
                              .set(CURLOPT_XFERINFOFUNCTION, abort_when_interrupted)
                              .set(CURLOPT_XFERINFODATA, static_cast<void*>(nullptr))
                              .set(CURLOPT_NOPROGRESS, 0L)
                              .set(CURLOPT_NOSIGNAL, 1L)
                              .set(CURLOPT_QUICK_EXIT, 1L)
                              .set(CURLOPT_CAINFO, trusted.file.c_str())
                              // Asks for the archive as it is ("identity"), yet
                              // turns libcurl's decoders on for a server that
                              // encodes it all the same: the bytes hashed,
                              // verified and unpacked are then the archive's.
                              .set(CURLOPT_ACCEPT_ENCODING, "identity")
                              .result();
    if (code != CURLE_OK || !trusted.named) {
        return code;
    }
    // What the user named was read through descriptors that cannot block
    // (see choose_trusted_certificates()): libcurl opens none of it again.
    // Without SSL_CERT_DIR the library keeps its own directory setting.
    curl_blob named{const_cast<char*>(trusted.named->data()), trusted.named->size(),
                    CURL_BLOB_COPY};
    Options options(handle);
    options.set(CURLOPT_CAINFO_BLOB, &named).set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    if (!trusted.directories.empty()) {
        options.set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    return options.result();
}

/// False after reporting when the answer to a request is a failure.
bool judge_response(CURL* handle, ReportFn report) {
    long response_code = 0;
    const CURLcode code = curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response_code);
    if (code != CURLE_OK) {
        report_request_failure(report, code);
        return false;
    }
    if (response_code == 404) {
        report(std::string("Could not reach the download server") + check_settings, true);
        return false;
    }
    if (response_code > 399) {
        report("Error: Download process failed. Received an HTTP code: " +
                   std::to_string(response_code) + check_settings,
               true);
        return false;
    }
    return true;
}

/// Where a signature file's body goes: kept in memory up to the bound.
struct SignatureBody {
    std::string text;
    bool oversized = false;
};

/// libcurl body callback for the signature file. A body over the bound ends
/// the transfer (a short count is a write error to libcurl) and says so.
std::size_t keep_signature_data(char* data, std::size_t size, std::size_t count, void* body) {
    SignatureBody& kept = *static_cast<SignatureBody*>(body);
    const std::size_t bytes = size * count;
    if (bytes > max_signature_file_size - kept.text.size()) {
        kept.oversized = true;
        return 0;
    }
    kept.text.append(data, bytes);
    return bytes;
}

}  // namespace

std::string agent_request_url(const std::string& url) {
    const char* override_url = getenv(agent_url_override_variable);
    return override_url != nullptr ? override_url : url;
}

namespace {
/// The value of the last response's header `name`, escaped, or "none".
std::string header_for_trace(CURL* handle, const char* name) {
    curl_header* header = nullptr;
    if (curl_easy_header(handle, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK ||
        header == nullptr) {
        return "none";
    }
    return shown_text(header->value);
}

/// One line per request, so that support sees what each one met: the final
/// URL as url_for_trace() shows it, the answer's code (none when no answer
/// came) or why the request failed, and the headers that explain a body
/// that is not what was expected (a proxy's error page, a compressed or
/// truncated archive).
/// `tag_line`, the ETag header line as captured for the cache record, is
/// shown from its value to its line end, as it was sent: libcurl's header API
/// ends a value at a carriage return, which would hide some of what the
/// record holds.
std::string request_facts(CURL* handle, CURLcode code, const std::string& tag_line) {
    std::string tag = tag_line.substr(std::min(tag_line.size(), sizeof "ETag: " - 1));
    if (!tag.empty() && tag.back() == '\r') {
        tag.pop_back();
    }
    long status = 0, redirects = 0;
    curl_off_t length = -1;
    const char* url = nullptr;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(handle, CURLINFO_REDIRECT_COUNT, &redirects);
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url);
    std::string outcome = status != 0 ? "HTTP " + std::to_string(status) : "no answer";
    if (code == CURLE_ABORTED_BY_CALLBACK && interrupted_by() != 0) {
        outcome += ", interrupted by signal " + std::to_string(interrupted_by());
    } else if (code != CURLE_OK) {
        outcome += ", failed: " + library_text(code);
    }
    return (url != nullptr ? url_for_trace(url) : std::string("?")) + ": " + outcome +
           ", Content-Length " + (length >= 0 ? std::to_string(length) : std::string("none")) +
           ", Content-Type " + header_for_trace(handle, "Content-Type") + ", Content-Encoding " +
           header_for_trace(handle, "Content-Encoding") + ", ETag " +
           (tag_line.empty() ? header_for_trace(handle, "ETag") : shown_text(tag)) + ", " +
           std::to_string(redirects) + " redirects";
}
}  // namespace

AgentDownload::AgentDownload(Descriptor archive, CURL* handle, std::string archive_path,
                             WritePlace place, std::string request_url)
    : archive_(std::move(archive)),
      archive_path_(std::move(archive_path)),
      place_(std::move(place)),
      handle_(handle),
      tag_buffer_(entity_tag_buffer_size, '\0'),
      fetched_tag_buffer_(entity_tag_buffer_size, '\0'),
      request_url_(std::move(request_url)) {}

std::optional<AgentDownload> AgentDownload::start(const std::string& archive_path,
                                                  const std::string& request_url,
                                                  const WritePlace& place, ReportFn report) {
    TrustedCertificates trusted;
    if (!choose_trusted_certificates(&trusted, report)) {
        return std::nullopt;
    }
    trace("CA file " + shown_text(trusted.file) +
          (trusted.directories.empty() ? std::string(", no CA directory")
                                       : ", CA directories " + shown_text(trusted.directories)) +
          "; archive into " + shown_text(archive_path) + ", asking " + url_for_trace(request_url));
    // A new file, not one found there, and never through a link: the bytes
    // that arrive are the bytes that are checked and unpacked.
    Descriptor archive(open(archive_path.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                            archive_file_mode));
    if (!archive) {
        const int error = errno;
        report("Internal Error: Failed to create local download cache - " +
                   std::string(std::strerror(error)) + ".\n\nPlease rerun the installer.",
               true);
        return std::nullopt;
    }
    AgentDownload download(std::move(archive), curl_easy_init(), archive_path, place, request_url);
    CURL* const curl = download.handle_.get();
    if (curl == nullptr) {
        // Without a transfer nothing could be asked or fetched: going on
        // would unpack an empty archive.
        report_setup_failure(report, CURLE_FAILED_INIT);
        return std::nullopt;
    }
    CURLcode code = curl_easy_setopt(curl, CURLOPT_URL, request_url.c_str());
    if (code != CURLE_OK) {
        report_setup_failure(report, code);
        return std::nullopt;
    }
    if ((code = configure_transfer(curl, request_url, trusted)) != CURLE_OK) {
        report("Internal Error: Failed to initialize the download process - " + library_text(code),
               true);
        return std::nullopt;
    }
    return download;
}

bool AgentDownload::ask(ReportFn report) {
    CURL* const curl = handle_.get();
    std::fill(tag_buffer_.begin(), tag_buffer_.end(), '\0');
    // Options that cannot fail once the handle exists.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, capture_entity_tag);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, tag_buffer_.data());
    const CURLcode code = last_result_ = curl_easy_perform(curl);
    trace("HEAD " + request_facts(curl, code, entity_tag()));
    if (code != CURLE_OK) {
        report_request_failure(report, code);
        return false;
    }
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced_size_) != CURLE_OK ||
        is_encoded(response_header(curl, "Content-Encoding"))) {
        announced_size_ = -1;
    }
    return judge_response(curl, report);
}

std::string AgentDownload::entity_tag() const {
    return std::string(tag_buffer_.data());
}

std::string AgentDownload::fetched_entity_tag() const {
    return std::string(fetched_tag_buffer_.data());
}

namespace {
/// A request for the rest of an archive that the line cut (see resume.h).
struct ResumedRequest {
    ResumedRequest(curl_off_t offset, std::string validator,
                   std::optional<BackgroundDigest>* digest, bool hash, char* fetched_tag)
        : offset(offset),
          validator(std::move(validator)),
          digest(digest),
          hash(hash),
          fetched_tag(fetched_tag) {}

    /// The bytes already in the file, which the request asks to follow.
    curl_off_t offset;
    /// The entity-tag of those bytes, sent as If-Range.
    std::string validator;
    /// What a restart starts anew: the archive's digest (made again when
    /// `hash`), and the GET's ETag line, which becomes this answer's.
    std::optional<BackgroundDigest>* digest;
    bool hash;
    char* fetched_tag;
    /// This answer's ETag header line, captured as the GET's is.
    std::vector<char> tag_line = std::vector<char>(entity_tag_buffer_size, '\0');
    /// What the answer does to the file, once judged, and the ETag that it
    /// named (its value, "" for none).
    std::optional<RangeAnswer> answer;
    std::string answer_tag;
};

/// A 200 to a resumed request: the whole archive again, so the file, the
/// digest and the body's bound start anew, and the answer's ETag is the
/// GET's own from now on. False when the file cannot be emptied.
bool restart_body(ArchiveBody& body) {
    ResumedRequest& resumed = *body.resumed;
    if (!start_anew(body.fd)) {
        return false;
    }
    std::optional<BackgroundDigest>& digest = *resumed.digest;
    digest.reset();
    if (resumed.hash) {
        digest.emplace();
    }
    body.sink->start_over(digest && digest->usable() ? &*digest : nullptr);
    body.bounded = false;
    body.offset = 0;
    std::copy(resumed.tag_line.begin(), resumed.tag_line.end(), resumed.fetched_tag);
    return true;
}

bool take_up_answer(ArchiveBody& body) {
    ResumedRequest& resumed = *body.resumed;
    if (!resumed.answer) {
        long status = 0;
        curl_easy_getinfo(body.handle, CURLINFO_RESPONSE_CODE, &status);
        const std::optional<std::string> range = response_header(body.handle, "Content-Range");
        const std::optional<std::string> tag = response_header(body.handle, "ETag");
        resumed.answer =
            judge_range_answer(status, range ? range->c_str() : nullptr,
                               tag ? tag->c_str() : nullptr, resumed.offset, resumed.validator);
        resumed.answer_tag = tag.value_or("");
        if (*resumed.answer == RangeAnswer::restarts && !restart_body(body)) {
            return false;
        }
    }
    return *resumed.answer != RangeAnswer::refused;
}

/// Ends one request of the archive's GET: the status line goes, the last
/// block is written whatever the outcome, so that the file holds what came
/// (a transfer that succeeded fails when it cannot be written), a body over
/// its bound is told as such, and the request is traced with `tag_line`,
/// its answer's ETag line. Gives the request's result.
CURLcode end_archive_request(CURL* curl, CURLcode code, const ArchiveBody& body,
                             const char* tag_line, StatusLine& line) {
    line.clear();
    ArchiveSink& sink = *body.sink;
    if (!sink.flush() && code == CURLE_OK) {
        code = CURLE_WRITE_ERROR;
    }
    if (sink.over_limit()) {
        code = CURLE_FILESIZE_EXCEEDED;
    }
    const std::string asked_from = body.resumed != nullptr
                                       ? ", asked from byte " + std::to_string(body.resumed->offset)
                                       : std::string();
    trace("GET " + request_facts(curl, code, tag_line) + asked_from + ", " + bound_text(body) +
          ", " + std::to_string(sink.taken()) + " bytes taken, " +
          std::to_string(file_system_room(body.fd).free) + " bytes left free" +
          (sink.error() != 0 ? std::string(", write error: ") + std::strerror(sink.error())
                             : std::string()));
    return code;
}

/// Sends the resumed request of `body` (the bytes from its offset on, with
/// If-Range, beside the request's own `headers`, which it is sent with again
/// afterwards) and judges an answer that brought no body too. A refused
/// answer fails as a range that was not delivered.
CURLcode ask_for_the_rest(CURL* curl, ArchiveBody& body, const curl_slist* headers) {
    ResumedRequest& resumed = *body.resumed;
    HeaderList if_range;
    for (const curl_slist* header = headers; header != nullptr; header = header->next) {
        if (!append_header(&if_range, header->data)) {
            return CURLE_OUT_OF_MEMORY;
        }
    }
    if (!append_header(&if_range, ("If-Range: " + resumed.validator).c_str())) {
        return CURLE_OUT_OF_MEMORY;
    }
    const std::string range = std::to_string(resumed.offset) + "-";
    CURLcode code = Options(curl)
                        .set(CURLOPT_RANGE, range.c_str())
                        .set(CURLOPT_HTTPHEADER, if_range.get())
                        .set(CURLOPT_HEADERDATA, static_cast<void*>(resumed.tag_line.data()))
                        .result();
    if (code == CURLE_OK) {
        code = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status != 0 && !take_up_answer(body) && resumed.answer == RangeAnswer::refused &&
            !(code == CURLE_ABORTED_BY_CALLBACK && interrupted_by() != 0)) {
            code = CURLE_RANGE_ERROR;
        }
    }
    curl_easy_setopt(curl, CURLOPT_RANGE, static_cast<const char*>(nullptr));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    return code;
}

/// Takes an archive transfer that the line cut up again, as
/// AgentDownload::fetch() says, after the first request ended with `code`;
/// `fetched_tag` is the GET's ETag line, `line` the download's status line.
/// Gives the last request's result, which `*last_result` keeps too.
CURLcode resume_archive(CURL* curl, CURLcode code, ArchiveBody& body,
                        std::optional<BackgroundDigest>& digest, bool hash, char* fetched_tag,
                        StatusLine& line, const curl_slist* headers, CURLcode* last_result) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Only the archive's own bytes are taken up, not an error page's.
    if (status != 200) {
        return code;
    }
    // An encoded body's bytes in the file are decoded ones: a range of the
    // encoded answer would not continue them.
    if (is_encoded(response_header(curl, "Content-Encoding"))) {
        if (line_failed(code) && body.sink->taken() > 0) {
            trace("archive cut after " + std::to_string(body.sink->taken()) +
                  " bytes: not taken up again, its answer being encoded");
        }
        return code;
    }
    // The ETag of the answer that brought the bytes in the file, which the
    // GET's own (captured over redirects too) must be to name them.
    std::string bytes_tag = response_header(curl, "ETag").value_or("");
    for (int retry = 1;; ++retry) {
        const curl_off_t offset = body.sink->taken();
        if (!line_failed(code) || offset == 0) {
            return code;
        }
        const std::string cut = "archive cut after " + std::to_string(offset) + " bytes: ";
        // If-Range with a date, or none at all, could splice two versions.
        const std::string validator = strong_validator(fetched_tag);
        if (validator.empty() || validator != bytes_tag) {
            trace(cut + "not taken up again, its answer having no strong ETag for If-Range");
            return code;
        }
        const std::string count = std::to_string(retry) + " of " + std::to_string(archive_retries);
        if (retry > archive_retries) {
            trace(cut + "no retry left");
            return code;
        }
        trace(cut + "retry " + count + " in " + std::to_string(resume_pause_milliseconds(retry)) +
              " ms, from byte " + std::to_string(offset) + " if still " + shown_text(validator));
        if (!pause_before_retry(retry, line)) {
            line.clear();
            trace("retry " + count + ": interrupted by signal " + std::to_string(interrupted_by()) +
                  " in the pause");
            return *last_result = CURLE_ABORTED_BY_CALLBACK;
        }
        line.clear();
        ResumedRequest resumed(offset, validator, &digest, hash, fetched_tag);
        body.resumed = &resumed;
        body.offset = offset;
        ++body.retries;
        code = ask_for_the_rest(curl, body, headers);
        code = *last_result = end_archive_request(curl, code, body, resumed.tag_line.data(), line);
        body.resumed = nullptr;
        if (resumed.answer == RangeAnswer::restarts) {
            bytes_tag = resumed.answer_tag;
        }
    }
}
}  // namespace

bool AgentDownload::fetch(ReportFn report, bool hash, WhenCut when_cut) {
    digest_.reset();
    CURL* const curl = handle_.get();
    if (!archive_) {
        report_setup_failure(report, CURLE_FAILED_INIT);
        return false;
    }
    // Checked before asking, so that a full place fails at once, not after
    // the minutes that a large agent takes to arrive.
    const std::string directory = directory_of(archive_path_);
    unsigned long long needed = 0, available = 0;
    if (announced_size_ > 0 && !fits(directory, announced_size_, &needed, &available)) {
        report(not_enough_room(place_, downloading_the_agent, needed, available), true);
        return false;
    }
    if (!start_anew(archive_.get())) {
        report_request_failure(report, CURLE_WRITE_ERROR);
        return false;
    }
    // Stopped on every way out of here; a digest that could not be set up
    // is none, which the caller tells apart from a mismatch.
    std::optional<BackgroundDigest> digest;
    if (hash) {
        digest.emplace();
    }
    BackgroundDigest* const hasher = digest && digest->usable() ? &*digest : nullptr;
    // Nothing is taken before the body's own bound is set.
    ArchiveSink sink(archive_.get(), hasher, 0, download_buffer_bytes);
    ArchiveBody body(curl, &sink, archive_.get(), directory, announced_size_);
    std::fill(fetched_tag_buffer_.begin(), fetched_tag_buffer_.end(), '\0');
    curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    // The GET's own tag, which the cache records: it names the bytes that
    // came (an overlong one is said so of by the HEAD alone). libcurl's own
    // size bound is off, as it would hold the GET to a length that only the
    // HEAD announced.
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, capture_entity_tag_quietly);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, fetched_tag_buffer_.data());
    // The archive's own URL and rules again, after a signature's fetch too.
    CURLcode code = Options(curl)
                        .set(CURLOPT_URL, request_url_.c_str())
                        .set(CURLOPT_FAILONERROR, 0L)
                        .set(CURLOPT_WRITEFUNCTION, write_archive_data)
                        .set(CURLOPT_WRITEDATA, static_cast<void*>(&body))
                        .set(CURLOPT_MAXFILESIZE_LARGE, curl_off_t{0})
                        .result();
    if (code != CURLE_OK) {
        report_setup_failure(report, code);
        return false;
    }
    TransferProgress progress{curl, StatusLine(), &body};
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, static_cast<void*>(&progress));
    code = last_result_ = curl_easy_perform(curl);
    code = end_archive_request(curl, code, body, fetched_tag_buffer_.data(), progress.line);
    if (when_cut == WhenCut::resumes) {
        code = resume_archive(curl, code, body, digest, hash, fetched_tag_buffer_.data(),
                              progress.line, request_headers_.get(), &last_result_);
    }
    fetched_type_ = response_header(curl, "Content-Type");
    fetched_encoding_ = response_header(curl, "Content-Encoding");
    retries_ = body.retries;
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
    if (body.short_of_room) {
        report(not_enough_room(place_, downloading_the_agent, body.needed, body.available), true);
        return false;
    }
    // A body that runs into the room left has run out of room, and is told
    // so; one longer than the HEAD announced is a server fault.
    if ((code == CURLE_WRITE_ERROR && is_out_of_room(sink.error())) ||
        (code == CURLE_FILESIZE_EXCEEDED && body.bound.source == BodyBound::Source::room)) {
        report(ran_out_of_room(place_, downloading_the_agent), true);
        return false;
    }
    if (code == CURLE_BAD_CONTENT_ENCODING) {
        report(undecodable_body_message(fetched_encoding_), true);
        return false;
    }
    if (code != CURLE_OK) {
        report_request_failure(report, code);
        return false;
    }
    const char* effective_url = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective_url) == CURLE_OK &&
        effective_url != nullptr) {
        archive_url_ = effective_url;
    }
    // A restart made the digest anew.
    if (digest && digest->usable()) {
        digest_ = digest->finish();
    }
    return true;
}

std::optional<SignatureFile> AgentDownload::fetch_signature(ReportFn report) {
    CURL* const curl = handle_.get();
    // The signature lies beside the URL the installer asks, not where that
    // URL's redirects led: each may redirect where the host keeps it (a
    // presigned link, a content-addressed blob), and the name it was signed
    // for is the one asked, so no redirect can pick another signed file.
    if (archive_url_.empty()) {
        report_request_failure(report, CURLE_FAILED_INIT);
        return std::nullopt;
    }
    SignatureFile signature;
    signature.url = request_url_ + signature_file_suffix;
    SignatureBody body;
    // Same handle, so the same protocols, redirect rule, limits, trusted
    // certificates and interruption (but not the archive's size bound: the
    // signature's own applies); an error answer fails the transfer before
    // any of its body is taken for a signature.
    CURLcode code = Options(curl)
                        .set(CURLOPT_URL, signature.url.c_str())
                        .set(CURLOPT_FAILONERROR, 1L)
                        .set(CURLOPT_MAXFILESIZE_LARGE, curl_off_t{0})
                        .set(CURLOPT_WRITEFUNCTION, keep_signature_data)
                        .set(CURLOPT_WRITEDATA, static_cast<void*>(&body))
                        .result();
    if (code != CURLE_OK) {
        report_setup_failure(report, code);
        return std::nullopt;
    }
    code = last_result_ = curl_easy_perform(curl);
    trace("GET " + request_facts(curl, code) + ", " + std::to_string(body.text.size()) +
          " bytes taken" + (body.oversized ? ", over the signature's bound" : ""));
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &signature.http_code);
    signature.content_type = response_header(curl, "Content-Type");
    if (body.oversized) {
        signature.status = SignatureFile::Status::oversized;
        return signature;
    }
    if (code == CURLE_HTTP_RETURNED_ERROR) {
        signature.status = SignatureFile::Status::missing;
        return signature;
    }
    if (code != CURLE_OK) {
        report_request_failure(report, code);
        return std::nullopt;
    }
    signature.text = std::move(body.text);
    return signature;
}

bool append_header(HeaderList* list, const char* line) {
    curl_slist* const longer = curl_slist_append(list->get(), line);
    if (longer == nullptr) {
        return false;
    }
    // The list keeps its head; only the first line makes one.
    list->release();
    list->reset(longer);
    return true;
}

void AgentDownload::ask_caches_to_revalidate() {
    if (!request_headers_) {
        append_header(&request_headers_, "Cache-Control: no-cache");
    }
    curl_easy_setopt(handle_.get(), CURLOPT_HTTPHEADER, request_headers_.get());
}

#include "download/download.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <utility>

#include "download/archive_sink.h"
#include "download/ca_bundle.h"
#include "download/download_progress.h"
#include "download/entity_tag.h"
#include "download/signature.h"
#include "host/interrupt.h"
#include "host/room.h"
#include "host/status_line.h"
#include "host/trace.h"
#include "shown_text.h"

namespace {

/// The facts of the last request on `handle`, for the trace: final URL,
/// status, Content-Length and redirects.
std::string transfer_facts(CURL* handle);

/// Replaces the payload's agent URL for the whole run, even when empty.
constexpr char agent_url_override_variable[] = "QZ_INTERNAL_INSTALL_AGENT_URL";

/// Bounds on the agent download, so that a hostile or broken server can hold
/// the installer neither forever nor in a redirect loop. No bound limits the
/// total time: a large agent on a slow line must still arrive.
constexpr long download_max_redirects = 20;
constexpr long download_connect_timeout_seconds = 30;
constexpr long download_low_speed_bytes_per_second = 1;
// QZ_TEST_LOW_SPEED_SECONDS exists only in the test build bootstrap_short_stall
// (CMakeLists.txt), so that the stall test need not wait a minute; the
// bootstrap that ships is never built with it.
#ifdef QZ_TEST_LOW_SPEED_SECONDS
constexpr long download_low_speed_seconds = QZ_TEST_LOW_SPEED_SECONDS;
#else
constexpr long download_low_speed_seconds = 60;
#endif
/// libcurl's receive buffer, and the blocks in which the archive is written
/// and hashed: libcurl's default of 16 KiB makes a large agent cost six times
/// the receive calls per byte that the curl tool (100 KiB) needs. Larger than
/// the curl tool's, so that a fast line takes fewer of each;
/// not larger still, since the whole of it is touched once data arrives
/// quickly, and a run's memory should not depend on its line's speed.
constexpr std::size_t download_buffer_bytes = 256 * 1024;

const char* const check_settings =
    ". Check your internet connectivity, proxy server, firewall, and virus scanner settings "
    "and rerun the installer.";

std::string library_text(CURLcode code) {
    return shown_text(curl_easy_strerror(code));
}

void report_setup_failure(ReportFn report, CURLcode code) {
    report("Error: Failed to initialize the installer - " + library_text(code) + "\n\n" +
               check_settings,
           true);
}

void report_request_failure(ReportFn report, CURLcode code) {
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

/// libcurl body callback: hands the body to the sink. A short count is a
/// write error to libcurl, which ends the transfer; a body over the bound
/// (a chunked or endless one, which CURLOPT_MAXFILESIZE_LARGE cannot see
/// coming) ends it so too, and says so.
std::size_t write_archive_data(char* data, std::size_t size, std::size_t count, void* sink) {
    const std::size_t bytes = size * count;
    return static_cast<ArchiveSink*>(sink)->take(data, bytes) ? bytes : 0;
}

/// The room left for unprivileged writers on the file system of `fd`; the
/// most a body of unannounced length may take.
curl_off_t room_left(int fd) {
    struct statvfs file_system;
    if (fstatvfs(fd, &file_system) != 0) {
        return 0;
    }
    const unsigned long long room =
        static_cast<unsigned long long>(file_system.f_bavail) * file_system.f_frsize;
    const unsigned long long most =
        static_cast<unsigned long long>(std::numeric_limits<curl_off_t>::max());
    return static_cast<curl_off_t>(room < most ? room : most);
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
            progress.line.draw(
                progress_forms(progress.handle, progress.line.elapsed_seconds(), total, done));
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
/// forever on a server that loops or stalls. A receive buffer as large as the
/// curl tool's keeps a large download as cheap in system calls.
CURLcode configure_transfer(CURL* handle, const std::string& request_url,
                            const TrustedCertificates& trusted) {
    const char* const redirect_protocols =
        starts_with_plain_http(request_url) ? "http,https" : "https";
    const CURLcode code = Options(handle)
                              .set(CURLOPT_FOLLOWLOCATION, 1L)
                              .set(CURLOPT_PROTOCOLS_STR, "http,https")
                              .set(CURLOPT_DEFAULT_PROTOCOL, "https")
                              .set(CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols)
                              .set(CURLOPT_MAXREDIRS, download_max_redirects)
                              .set(CURLOPT_CONNECTTIMEOUT, download_connect_timeout_seconds)
                              .set(CURLOPT_LOW_SPEED_LIMIT, download_low_speed_bytes_per_second)
                              .set(CURLOPT_LOW_SPEED_TIME, download_low_speed_seconds)
                              .set(CURLOPT_BUFFERSIZE, static_cast<long>(download_buffer_bytes))
                              .set(CURLOPT_XFERINFOFUNCTION, abort_when_interrupted)
                              .set(CURLOPT_XFERINFODATA, static_cast<void*>(nullptr))
                              .set(CURLOPT_NOPROGRESS, 0L)
                              .set(CURLOPT_CAINFO, trusted.file.c_str())
                              .result();
    // Without SSL_CERT_DIR the library keeps its own directory setting.
    if (code != CURLE_OK || trusted.directories.empty()) {
        return code;
    }
    return curl_easy_setopt(handle, CURLOPT_CAPATH, trusted.directories.c_str());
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
std::string transfer_facts(CURL* handle) {
    long code = 0, redirects = 0;
    curl_off_t length = -1;
    const char* url = nullptr;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_getinfo(handle, CURLINFO_REDIRECT_COUNT, &redirects);
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url);
    return (url != nullptr ? url_for_trace(url) : std::string("?")) + ": HTTP " +
           std::to_string(code) + ", Content-Length " +
           (length >= 0 ? std::to_string(length) : std::string("none")) + ", " +
           std::to_string(redirects) + " redirects";
}
}  // namespace

AgentDownload::AgentDownload(Descriptor archive, CURL* handle, std::string archive_path,
                             RoomPlace place)
    : archive_(std::move(archive)),
      archive_path_(std::move(archive_path)),
      place_(std::move(place)),
      handle_(handle),
      tag_buffer_(entity_tag_buffer_size, '\0') {}

std::optional<AgentDownload> AgentDownload::start(const std::string& archive_path,
                                                  const std::string& request_url,
                                                  const RoomPlace& place, ReportFn report) {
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
    AgentDownload download(std::move(archive), curl_easy_init(), archive_path, place);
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
    if (code != CURLE_OK) {
        report_request_failure(report, code);
        return false;
    }
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced_size_) != CURLE_OK) {
        announced_size_ = -1;
    }
    trace("HEAD " + transfer_facts(curl) + ", " +
          (entity_tag().empty() ? std::string("no ETag") : shown_text(entity_tag())));
    return judge_response(curl, report);
}

std::string AgentDownload::entity_tag() const {
    return std::string(tag_buffer_.data());
}

bool AgentDownload::fetch(ReportFn report, bool hash) {
    digest_.reset();
    CURL* const curl = handle_.get();
    if (!archive_) {
        report_setup_failure(report, CURLE_FAILED_INIT);
        return false;
    }
    // Checked before asking, so that a full place fails at once, not after
    // the minutes that a large agent takes to arrive.
    const std::string directory = directory_of(archive_path_);
    const std::optional<unsigned long long> available = free_bytes(directory);
    if (announced_size_ > 0 && available) {
        const unsigned long long needed =
            static_cast<unsigned long long>(announced_size_) + block_size(directory);
        if (needed > *available) {
            report(not_enough_room(place_, downloading_the_agent, needed, *available), true);
            return false;
        }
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
    // A HEAD that announces 0 is taken for one that announces nothing: some
    // servers answer HEAD so, and an agent is never empty.
    const curl_off_t limit = announced_size_ > 0 ? announced_size_ : room_left(archive_.get());
    ArchiveSink sink(archive_.get(), hasher, limit, download_buffer_bytes);
    curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
    CURLcode code = Options(curl)
                        .set(CURLOPT_WRITEFUNCTION, write_archive_data)
                        .set(CURLOPT_WRITEDATA, static_cast<void*>(&sink))
                        .set(CURLOPT_MAXFILESIZE_LARGE, limit)
                        .result();
    if (code != CURLE_OK) {
        report_setup_failure(report, code);
        return false;
    }
    TransferProgress progress{curl, StatusLine()};
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, static_cast<void*>(&progress));
    code = last_result_ = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    progress.line.clear();
    // The last block is written whatever the outcome, so that the file holds
    // what came; a transfer that succeeded fails when it cannot be written.
    if (!sink.flush() && code == CURLE_OK) {
        code = CURLE_WRITE_ERROR;
    }
    if (sink.over_limit()) {
        code = CURLE_FILESIZE_EXCEEDED;
    }
    trace("GET " + transfer_facts(curl) + ", " + curl_easy_strerror(code) +
          (sink.error() != 0 ? std::string(", write error: ") + std::strerror(sink.error())
                             : std::string()));
    // Without an announced length the bound was the room left: a body that
    // runs into it has run out of room, and is told so.
    if ((code == CURLE_WRITE_ERROR && is_out_of_room(sink.error())) ||
        (code == CURLE_FILESIZE_EXCEEDED && announced_size_ <= 0)) {
        report(ran_out_of_room(place_, downloading_the_agent), true);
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
    if (hasher != nullptr) {
        digest_ = hasher->finish();
    }
    return true;
}

std::optional<SignatureFile> AgentDownload::fetch_signature(ReportFn report) {
    CURL* const curl = handle_.get();
    // The signature lies beside the archive that was actually served, so a
    // redirect to a mirror finds the mirror's copy of both.
    if (archive_url_.empty()) {
        report_request_failure(report, CURLE_FAILED_INIT);
        return std::nullopt;
    }
    SignatureFile signature;
    signature.url = archive_url_ + signature_file_suffix;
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
    if (body.oversized) {
        signature.status = SignatureFile::Status::oversized;
        return signature;
    }
    if (code == CURLE_HTTP_RETURNED_ERROR) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &signature.http_code);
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

bool AgentDownload::keep_details() {
    CURL* const curl = handle_.get();
    if (curl == nullptr) {
        return false;
    }
    error_buffer_.assign(CURL_ERROR_SIZE, '\0');
    return Options(curl)
               .set(CURLOPT_ERRORBUFFER, error_buffer_.data())
               .set(CURLOPT_CERTINFO, 1L)
               .result() == CURLE_OK;
}

TransferInfo AgentDownload::transfer_info() const {
    TransferInfo info;
    CURL* const curl = handle_.get();
    if (curl == nullptr) {
        info.result = CURLE_FAILED_INIT;
        return info;
    }
    info.result = last_result_;
    if (!error_buffer_.empty()) {
        info.error_detail = error_buffer_.data();
    }
    // Each getinfo leaves its field at the default when libcurl has no answer.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &info.response_code);
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &info.redirect_count);
    const char* final_url = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK &&
        final_url != nullptr) {
        info.final_url = final_url;
    }
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &info.content_length);
    curl_header* header = nullptr;
    if (curl_easy_header(curl, "ETag", 0, CURLH_HEADER, -1, &header) == CURLHE_OK) {
        info.entity_tag_value = header->value;
    }
    curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &info.bytes_received);
    curl_easy_getinfo(curl, CURLINFO_STARTTRANSFER_TIME_T, &info.first_byte_microseconds);
    curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &info.total_microseconds);
    curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &info.certificate_verify_result);
    curl_certinfo* chain = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CERTINFO, &chain) == CURLE_OK && chain != nullptr) {
        static const char pem_field[] = "Cert:";
        for (int i = 0; i < chain->num_of_certs; ++i) {
            for (const curl_slist* field = chain->certinfo[i]; field != nullptr;
                 field = field->next) {
                if (std::strncmp(field->data, pem_field, sizeof pem_field - 1) == 0) {
                    info.certificates.emplace_back(field->data + sizeof pem_field - 1);
                }
            }
        }
    }
    return info;
}

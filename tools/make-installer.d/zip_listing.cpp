#include "zip_listing.h"

#include "host/file.h"
#include "zip/zip_format.h"

std::optional<std::vector<MemberCodes>> read_member_codes(int fd, const ZipDirectory& directory) {
    if (directory.verdict != ZipVerdict::complete) {
        return std::nullopt;
    }
    std::vector<MemberCodes> codes;
    codes.reserve(directory.members.size());
    // The entries follow one another from where the directory begins; the
    // reader has checked that they do, so a header that is not there now
    // means the file changed under us.
    std::uint64_t at = directory.directory_position;
    for (std::size_t index = 0; index < directory.members.size(); ++index) {
        unsigned char header[zip::central_size];
        if (!read_exactly_at(fd, at, header, sizeof header) ||
            zip::get32(header) != zip::central_signature) {
            return std::nullopt;
        }
        codes.push_back(MemberCodes{zip::get16(header + 10), zip::get32(header + 16)});
        at += zip::central_size + zip::get16(header + 28) + zip::get16(header + 30) +
              zip::get16(header + 32);
    }
    return codes;
}

// The checks of a download server as the installers' users will meet it: the
// same transfer (AgentDownload), the same CA choice, the same signature rules.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "check_table.h"
#include "download/signature.h"

/// How many HEAD requests must give the same entity tag: one run asks once,
/// so a tag that changes shows within a few requests.
constexpr int entity_tag_requests = 3;
/// A leaf certificate that expires within this many days is a warning.
constexpr long certificate_warning_days = 30;

/// Checks the server behind `request_url` in the order a user's run meets
/// it: HEAD (redirects, 2xx), the entity tag over entity_tag_requests HEADs,
/// Content-Length against the GET, the archive's form, with `key` the
/// signature beside `request_url` (as a run fetches it) and its trusted
/// comment, the TLS
/// certificate, and the transfer's timing. The archive and everything else
/// go to `work_directory` (private, removed by the caller). Checks that
/// cannot be made after an earlier failure are rows marked skipped. Stops
/// early, with the rows so far, once the run is interrupted.
std::vector<CheckRow> check_download_server(const std::string& request_url,
                                            const std::optional<PublicKey>& key,
                                            const std::string& work_directory);

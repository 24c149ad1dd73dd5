// The vendor's signature on a downloaded install agent: an installer that
// carries the vendor's minisign public key runs only an agent archive that
// this key signed. TLS says which server sent the archive; the signature says
// that the vendor made it, whoever serves it.
#pragma once

#include <optional>
#include <string>

#include "report.h"
#include "download/download.h"
#include "download/signature.h"

/// Reads the public key file at `key_path`, which the installer's payload
/// unpacked. True and `*key` empty when there is no such file (the installer
/// carries no key); true and `*key` set when it holds a minisign public key.
/// A file that is there but cannot be read, or is anything else, means a
/// damaged installer: false after reporting so.
bool read_agent_key(const std::string& key_path, std::optional<PublicKey>* key, ReportFn report);

/// After `download` fetched the agent archive into `archive_path`: fetches
/// the archive's signature file and checks the whole archive against it and
/// `key`. True only when the signature holds, trusted comment included;
/// otherwise false after one report: the download failure message when the
/// signature's transfer failed, else that the agent's signature could not be
/// verified and why.
bool verify_agent_archive(AgentDownload& download, const std::string& archive_path,
                          const PublicKey& key, ReportFn report);

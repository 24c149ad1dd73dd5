// What an installer's payload tells the checker: where its agent comes from
// and which key must have signed it.
#pragma once

#include <optional>
#include <string>

#include "download/signature.h"
#include "report.h"

/// The members of an installer's payload that name its agent's source.
struct InstallerPayload {
    /// The first line of installAgentURL.txt, as the bootstrap reads it.
    std::string agent_url;
    /// The carried installAgentKey.pub; empty when the installer carries none.
    std::optional<PublicKey> key;
};

/// Unpacks installAgentURL.txt and installAgentKey.pub of the installer at
/// `installer` into `work_directory` (which must exist and be private) with
/// unzip, and reads them as the bootstrap does. nullopt after reporting when
/// the file is not an installer (no ZIP payload, no URL file) or its key is
/// damaged. unzip reads the installer through a descriptor opened here, never
/// by its name, which unzip would take for a wildcard pattern.
std::optional<InstallerPayload> read_installer_payload(const std::string& installer,
                                                       const std::string& work_directory,
                                                       ReportFn report);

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
    /// The installer carries its agent (InstallAgent.zip or InstallAgent_*.zip),
    /// so its runs never download one.
    bool carries_agent = false;
};

/// Reads the payload's directory of the installer at `installer` in
/// process, then unpacks installAgentURL.txt and, when there, installAgentKey.pub
/// into `work_directory` (which must exist and be private) as the bootstrap
/// unpacks its payload, from the one descriptor opened here, and reads them
/// as the bootstrap does. nullopt after reporting when the file is not a
/// whole installer (no complete ZIP payload, no URL file) or its key is
/// damaged.
std::optional<InstallerPayload> read_installer_payload(const std::string& installer,
                                                       const std::string& work_directory,
                                                       ReportFn report);

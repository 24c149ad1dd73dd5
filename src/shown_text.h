// Text from outside the installer (a server, a downloaded file, the payload,
// a library, the environment) as it may be put before a user: on a terminal,
// bytes of such text could clear the screen, move the cursor or print a
// success that never happened.
#pragma once

#include <string>
#include <string_view>

/// `text` with every byte that a terminal could take for a control written as
/// "\xNN" (two lowercase hex digits): the C0 controls (0x00-0x1f, line feed
/// and tab included), DEL, and the backslash itself, so that the shown form
/// reads back unambiguously. Valid UTF-8 stays as it is, so that a name in
/// any script stays readable, except for the C1 controls U+0080-U+009F and
/// the Unicode marks that reorder or break a line (U+061C, U+200E, U+200F,
/// U+2028-U+202E, U+2066-U+2069), whose bytes are all escaped. Every byte that
/// is not part of valid UTF-8 (a lone 0x9b, an overlong form, a surrogate,
/// a cut sequence) is escaped too: a terminal set to an 8-bit character set
/// would take 0x80-0x9f for controls. Insert it where an outside string goes
/// into a message, never around a whole message, whose own line feeds are
/// meant.
std::string shown_text(std::string_view text);

// Removing a directory tree in process, as "rm -rf" would, but from an open
// directory and without following links.
#pragma once

#include <string>

/// Removes the entry `name` of the open directory `parent_fd`: a file or a
/// link itself (never what a link points to), or a directory with everything
/// below it. The walk goes from descriptor to descriptor (openat with
/// O_NOFOLLOW, and back up through ".." only after checking that it is the
/// directory it came from), so a path renamed or swapped for a link meanwhile
/// never leads it anywhere else; it never descends into another file system
/// (a mount point below is left in place), and it holds a few descriptors
/// whatever the depth. What cannot be removed (no permission) is left, and
/// the rest is removed, as rm -rf does. True when `name` is gone, also when
/// it was never there.
bool remove_tree(int parent_fd, const std::string& name);

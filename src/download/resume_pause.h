// How long a cut agent download waits before it is taken up again.
#pragma once

/// The pause before retry `retry` (1 for the first) of an archive transfer
/// that the line cut, in milliseconds: 1 s, then 2 s, then 4 s, so that a
/// line that dropped for a moment is back, while a run that cannot get
/// through still ends within seconds. It lives in a translation unit of its
/// own (resume_pause.cpp) that each program which downloads links by name, so
/// that the test build that interrupts a pause can link a longer one instead
/// (tests/builds/long_resume_pause.cpp) and the shipped code carries no
/// switch for it.
long resume_pause_milliseconds(int retry);

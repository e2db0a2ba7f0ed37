#pragma once
// Restarting into a newly installed program without ever being left with
// none that runs. The running program (the predecessor) starts the new one
// (the successor) as a second process and keeps running until the successor
// reports that its event loop runs; only then does the predecessor end. Should
// the successor fail to start, end early or stay silent, the predecessor is
// still there to say so.
//
// The report travels over a connected socket. The successor finds its end at
// descriptor 3, named by the environment variable ZEPHRIN_RESTART_FD. It writes
// one byte once its event loop runs, then holds back everything that touches
// the user's files and windows until the other end sends a byte or reaches
// its end, that is until the predecessor has ended its work; then it sets up
// and writes one more byte once its main window shows its first page: that
// page's load has ended (whatever its outcome), or its main document has been
// on show for kFirstPageShown, whichever comes first, so that an image that
// a slow site never sends does not keep a good version from being kept. The
// predecessor ends its work by replacing itself with a fresh run of its
// program that only watches for that second byte (the update's guard), so a
// successor that fails in its setup, or ends before its first page is on
// show, can still be undone.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/types.hpp"

namespace platform {

inline constexpr const char* kRestartFdVariable = "ZEPHRIN_RESTART_FD";

// How long a successor's first page, its main document committed, stays on
// show before the successor counts as set up while subresources still load.
inline constexpr std::chrono::seconds kFirstPageShown{3};

// Starts `program` with `args` (argv[0] included), this process's environment
// and its standard streams, and waits up to `limit` for its first report. On
// success the successor runs on, unwaited for, and started_successor() names
// it (the last one started). Otherwise it has been stopped and
// reaped, and the error says why: the system's text when it could not be
// started, or what became of it.
core::Status start_successor(const fs::path& program, const std::vector<std::string>& args,
                             std::chrono::milliseconds limit);

// The successor that start_successor started last: its process and this
// process's end of the socket (closed on exec).
struct StartedSuccessor {
  int pid = -1;
  int socket = -1;
};
std::optional<StartedSuccessor> started_successor();

// Waits up to `limit` for one byte on `fd`: true when it came, false when
// the socket reached its end or failed first, none when `limit` passed.
std::optional<bool> await_report(int fd, std::chrono::milliseconds limit);

// In a successor: the descriptor to report through, or -1 when this process
// was not started as one. The variable is removed from the environment and the
// descriptor is closed on exec, so no child of ours takes either over.
int take_restart_fd();

// Reports through the descriptor (one byte): first that the event loop runs,
// then that the setup has finished and its windows show their first pages.
// Never fails: a predecessor that is gone no longer waits.
void report_started(int fd);

}  // namespace platform

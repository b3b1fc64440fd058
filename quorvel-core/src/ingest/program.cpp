/*
 * Starts the program with posix_spawnp, its standard output sent into a pipe, then reads that pipe
 * until end of file or the deadline, and afterwards polls for the child's exit within the same
 * deadline. Both phases share one deadline through time_left; with no limit it reports a steady 60
 * s, so each wait only repeats. A child past its deadline has its process group killed and is then
 * reaped with a blocking wait.
 */
#include "ingest/program.h"
#include "base/file_io.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

extern char** environ;

namespace quorvel::ingest {

Result<ProgramRun> run_program(const std::string& name, const std::vector<std::string>& args,
                               std::chrono::milliseconds time_limit) {
    int out[2];
    // The pipe is close-on-exec, so the child keeps only the copy that dup2 places on its standard
    // output, where the flag is cleared.
    if (::pipe2(out, O_CLOEXEC) != 0) return Error{os_error_text(errno)};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Descriptors opened elsewhere without close-on-exec stay with this process.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    // The child starts with no blocked signals and SIGPIPE at its default,
    // whatever this process has set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, pipe_only;
    sigemptyset(&none);
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &pipe_only);
    // A process group of its own, so that a program that overstays its time
    // is ended together with whatever it started.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    // The name serves both as argv[0] and as the program posix_spawnp searches for on PATH.
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, name.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return Error{os_error_text(rc)};
    }

    ProgramRun run;
    char buffer[1 << 16];
    const bool limited = time_limit != std::chrono::milliseconds::max();
    // Adding milliseconds::max to now would overflow, so an unlimited call leaves the deadline at
    // now and never consults it.
    const auto deadline = std::chrono::steady_clock::now() + (limited ? time_limit : std::chrono::hours(0));
    auto time_left = [&] {
        if (!limited) return std::chrono::milliseconds(60'000);
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    bool overdue = false;
    // End of file comes only once every write end is closed, including those held by programs the
    // child started; the parent's own end was closed just above.
    for (;;) {
        const auto left = time_left();
        if (left.count() <= 0) {
            overdue = true;
            break;
        }
        pollfd pfd{out[0], POLLIN, 0};
        // The wait is capped at 60 000 ms to fit poll's int: with 90 s left, the first poll waits
        // 60 s and the next about 30 s.
        int ready = ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) continue;
        ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // Zero is end of file; any other read error also ends the reading.
        if (got <= 0) break;
        run.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    // The negative pid names the group the child leads, since setpgroup 0 made its pid the group
    // id.
    if (overdue) ::kill(-pid, SIGKILL);

    // The output has ended; a program that closed it early still gets the
    // rest of its time to exit.
    int status = 0;
    if (!overdue) {
        useconds_t pause = 1000;
        for (;;) {
            pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) break;
            if (done < 0 && errno != EINTR) return Error{os_error_text(errno)};
            if (time_left().count() <= 0) {
                overdue = true;
                ::kill(-pid, SIGKILL);
                break;
            }
            ::usleep(pause);
            // The pause doubles from 1 ms up to a 50 ms cap: 1, 2, 4, 8, 16, 32, 50, 50...
            pause = std::min<useconds_t>(pause * 2, 50'000);
        }
    }
    if (overdue) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return fail("{} did not finish within {} ms", name, time_limit.count());
    }
    // A child ended by a signal reports -1.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace quorvel::ingest

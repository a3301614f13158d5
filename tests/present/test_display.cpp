#include "tests/present/test_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

TestDisplay::TestDisplay(const char* screen, const char* fbdir)
{
    int fds[2];
    if (pipe(fds) == 0) {
        const pid_t parent = getpid();
        pid_t pid = fork();
        if (pid == 0) {
            // The server must not outlive a test program that crashes, nor hold
            // its output open: a reader of that output would wait for it forever.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            close(fds[0]);
            int devnull = open("/dev/null", O_RDWR);
            if (devnull >= 0) {
                dup2(devnull, STDIN_FILENO);
                dup2(devnull, STDOUT_FILENO);
                dup2(devnull, STDERR_FILENO);
            }
            if (fds[1] > 3) close_range(3, unsigned(fds[1]) - 1, 0);
            close_range(unsigned(fds[1]) + 1, ~0u, 0);
            std::string fd = std::to_string(fds[1]);
            // -noreset: a server resets when its last client leaves, and a
            // client that connects during the reset (a test reading window
            // titles closes its connection again and again) is refused; SDL
            // then quietly picks another video driver and shows no window.
            if (fbdir)
                execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
                       "-br", "-fbdir", fbdir, static_cast<char*>(nullptr));
            else
                execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
                       static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        if (pid > 0) {
            std::string number;
            pollfd p{fds[0], POLLIN, 0};
            char c;
            while (poll(&p, 1, 60000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
            if (!number.empty()) {
                pid_ = pid;
                name_ = ":" + number;
            } else {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        }
        close(fds[0]);
    }
    if (pid_ > 0) {
        setenv("DISPLAY", name_.c_str(), 1);
        unsetenv("SDL_VIDEODRIVER");
    } else {
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
    }
}

TestDisplay::~TestDisplay()
{
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

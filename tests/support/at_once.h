#pragma once
// Child processes that start a step at the same moment, as the tray and a `lumvex --send`
// process do when both start together.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace lumvex::test {

// Runs `body` in `count` child processes released at the same moment; returns what each
// child's body returned, in child order ("failed: …" when it threw or died).
inline std::vector<std::string> in_processes_at_once(int count,
                                                     const std::function<std::string(int)>& body) {
  int start[2];
  if (::pipe(start) != 0) throw std::runtime_error("pipe");
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < count; ++i) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(start[1]);
      ::close(out[0]);
      char go;
      (void)!::read(start[0], &go, 1);  // returns when the parent closes its end
      std::string answer;
      try {
        answer = body(i);
      } catch (const std::exception& error) {
        answer = std::string("failed: ") + error.what();
      }
      (void)!::write(out[1], answer.data(), answer.size());
      ::_exit(0);
    }
    ::close(out[1]);
    children.emplace_back(pid, out[0]);
  }
  ::close(start[0]);
  ::close(start[1]);
  std::vector<std::string> answers;
  for (auto [pid, fd] : children) {
    std::string answer;
    char buffer[512];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) answer = "failed: died";
    answers.push_back(answer);
  }
  return answers;
}

}  // namespace lumvex::test

// Runs one or more commands in turn, round after round, each with its
// standard output and standard error thrown away, and prints one line for
// each command: the median wall time and the median processor time (user
// and system, from wait4) in milliseconds, and for every command after the
// first the median over the rounds of the round's ratio of its processor
// time to the first command's.  Running the commands in turn makes a
// change in the machine's speed hit all of them alike.
//   spawn ROUNDS COMMAND [ARGS...] [:: COMMAND [ARGS...]]...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct timing {
  double wall_ms;
  double cpu_ms;
};

timing run_once(char **argv) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(2);
  }
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execvp(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) < 0) {
    std::perror("wait4");
    std::exit(2);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    std::fprintf(stderr, "spawn: cannot run %s\n", argv[0]);
    std::exit(2);
  }
  const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const double cpu = 1e3 * static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  return {wall, cpu};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3 || std::atoi(argv[1]) < 1) {
    std::fprintf(stderr, "usage: spawn ROUNDS COMMAND [ARGS...] [:: COMMAND [ARGS...]]...\n");
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  std::vector<std::vector<char *>> commands(1);
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "::") == 0) {
      commands.emplace_back();
      continue;
    }
    commands.back().push_back(argv[i]);
  }
  for (auto &c : commands) {
    if (c.empty()) {
      std::fprintf(stderr, "spawn: an empty command\n");
      return 2;
    }
    c.push_back(nullptr);
  }
  const std::size_t n = commands.size();
  std::vector<std::vector<double>> wall(n), cpu(n), ratio(n);
  for (int r = 0; r < rounds; ++r) {
    std::vector<timing> round(n);
    for (std::size_t k = 0; k < n; ++k) round[k] = run_once(commands[k].data());
    for (std::size_t k = 0; k < n; ++k) {
      wall[k].push_back(round[k].wall_ms);
      cpu[k].push_back(round[k].cpu_ms);
      if (round[0].cpu_ms > 0) ratio[k].push_back(round[k].cpu_ms / round[0].cpu_ms);
    }
  }
  for (std::size_t k = 0; k < n; ++k)
    std::printf("%.3f %.3f %.3f\n", median(wall[k]), median(cpu[k]), ratio[k].empty() ? 0.0 : median(ratio[k]));
  return 0;
}

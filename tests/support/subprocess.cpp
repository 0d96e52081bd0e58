/*
 * Starts a child program with its standard output and error sent to fresh files in an output
 * folder, then follows its end by polling. The constructor builds the environment and argument
 * arrays before forking, so the child only calls dup2, chdir, rmdir, execve and _exit. Wait stores
 * the exit status once the child is reaped, and Running, Signal and the destructor read that
 * stored status, so a reaped child is never signalled or waited for again. WaitForText polls any
 * file until some text appears in it.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/temp_folder.h"

extern char** environ;

namespace thraxel::testing {

Subprocess::Subprocess(const std::string& program, const Options& options, const std::filesystem::path& outputDir)
    : stdoutPath_(outputDir / "stdout.txt"), stderrPath_(outputDir / "stderr.txt") {
  // Everything the child needs is prepared here: between fork and exec only
  // async-signal-safe calls are allowed.
  std::map<std::string, std::string> env;
  // The parent's environment is copied into a map, skipping entries without '='; the map keeps one
  // value per name and yields the strings sorted by name.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // A variable in options.env replaces an inherited one of the same name.
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp and argv point into envStrings and argStrings, so those vectors must not change until
  // execve has run in the child.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // execve takes argv[0] as the path itself, with no PATH search, so `program` must be a path to
  // the file.
  std::vector<std::string> argStrings = {program};
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const std::string cwd = options.cwd.string();
  // O_CLOEXEC closes these descriptors at exec; dup2 makes copies without the flag, so only the
  // redirected descriptors 1 and 2 reach the program.
  int out = ::open(stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Returning here, or a failed fork, leaves pid_ at -1, so Started() is false and Wait returns
  // nullopt.
  if (out < 0 || err < 0) return;

  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Exit code 126 reports a failed chdir or rmdir and 127 a failed execve; Wait returns these
    // like any exit status.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    // The child stays in the removed folder as its working directory when the program starts.
    if (options.removeCwd && ::rmdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
}

// A child still running is killed with SIGKILL and then reaped, waiting at most 10 seconds.
Subprocess::~Subprocess() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
}

void Subprocess::Signal(int signal) {
  // After the status is recorded the child has been reaped and its pid may belong to another
  // process, so no signal is sent.
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

bool Subprocess::Running() {
  if (pid_ <= 0 || status_) return false;
  // A zero timeout makes exactly one waitpid call; if the child has ended, this call reaps it and
  // records the status.
  return !Wait(std::chrono::milliseconds(0)).has_value();
}

std::optional<int> Subprocess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int raw = 0;
    pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // For example, exit(3) gives 3 and a child killed by SIGKILL gives -9.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
      return status_;
    }
    // The deadline is checked after each waitpid, so even a zero timeout checks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string Subprocess::Stdout() const { return ReadFile(stdoutPath_); }
std::string Subprocess::Stderr() const { return ReadFile(stderrPath_); }

bool Subprocess::WaitForText(const std::filesystem::path& file, const std::string& text,
                             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // ReadFile returns an empty string for a file not yet made, so a missing file just keeps the
    // loop polling.
    if (ReadFile(file).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace thraxel::testing

// A stand-in for the Core around the configuration service, run by the tests as
// a child process so that the paths that end the process can be observed from
// outside: config_probe <userPath> <action> [argument].
//
//   open                       load the file and exit 0
//   set-alias <alias>          store input (B, 1) with that alias
//   kill-before-replace <alias>  as set-alias, but the process is killed after the
//                              new content is flushed beside the file and before
//                              it is moved into place
//   file-size-limit <bytes>    as set-alias with a 4000-byte alias, with files
//                              limited to <bytes> (the disk fills up midway)
//   output-protocol-0          store an output with protocol 0
//   draft-transformation       store a draft transformation
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "services/config/config_file.h"
#include "services/config/service.h"

namespace {

using namespace thraxel;

config::InputConfig InputWithAlias(const std::string& alias) {
  return {resources::InputID{"B", resources::InputNumber(1)}, alias, false, 1, 0, true, 0, 0, false, false};
}

int Usage() {
  std::fprintf(stderr, "usage: config_probe <userPath> <action> [argument]\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string userPath = argv[1];
  const std::string action = argv[2];
  const std::string argument = argc > 3 ? argv[3] : "";

  if (action == "kill-before-replace") {
    config::SetBeforeReplaceHookForTesting([]() -> Status {
      ::raise(SIGKILL);
      return OkStatus();
    });
  }
  if (action == "file-size-limit") {
    ::signal(SIGXFSZ, SIG_IGN);  // writes past the limit then fail with EFBIG
    const rlim_t limit = std::strtoull(argument.c_str(), nullptr, 10);
    const rlimit r{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &r) != 0) return 65;
  }

  auto service = config::NewService(userPath);

  if (action == "open") return 0;
  if (action == "set-alias" || action == "kill-before-replace") {
    service->SetInputConfig(InputWithAlias(argument));
    return 0;
  }
  if (action == "file-size-limit") {
    service->SetInputConfig(InputWithAlias(std::string(4000, 'x')));
    return 0;
  }
  if (action == "output-protocol-0") {
    service->SetOutputConfig({config::OutputID{"B", 2}, "esc", 0, 1000, 2000, 1000, false, 0});
    return 0;
  }
  if (action == "draft-transformation") {
    auto draft = config::NewTransformation({.alias = "draft", .isDraft = true});
    if (!draft) return 66;
    service->SetInputTransformations({*draft});
    return 0;
  }
  return Usage();
}

// Process entry: command line, configuration, then a service verb or a run.
#include <malloc.h>

#include <cstdio>
#include <exception>
#include <string>
#include <variant>
#include <vector>

#include "app/banner.h"
#include "app/command_line.h"
#include "config_log/config.h"
#include "config_log/exe_path.h"
#include "config_log/log.h"
#include "app/open_files_limit.h"
#include "app/pause_exit.h"
#include "app/program.h"
#include "app/service.h"
#include "app/signals.h"
#include "build_info.h"
#include "server/server.h"

namespace orvatel {
namespace {

[[noreturn]] void Main(int argc, char** argv, StopSignals& signals) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = ParseCommandLine(argc > 0 ? argv[0] : "", args);
  if (const auto* bad = std::get_if<CommandLineError>(&parsed)) {
    std::fputs(bad->message.c_str(), stderr);
    EndProcess(kCommandLineErrorStatus);
  }
  const CommandLine& line = std::get<CommandLine>(parsed);
  config::SetPath(line.config);

  ProcessLog().SetPrefix("[Orvatel] ");
  PROC_LOG("git commit code:{}", kGitCommit);
  PROC_LOG("build date:{}", kBuildDate);

  ServiceConfig names{config::ReadString("service", "name", "Orvatel_Service"),
                      config::ReadString("service", "display_name", "Orvatel_Service"),
                      config::ReadString("service", "description", "Orvatel_Service")};
  Server server;
  server.logger = std::make_shared<Logger>("[Server]", StdoutSink());
  std::string port = config::ReadString("ws", "port", "10086");
  Program program(server, port);
  Service service(program, names, SystemdSettings::FromEnvironment(CurrentExe().file));

  if (std::string verb = Verb(line); Service::IsVerb(verb)) {
    if (verb == "install" || verb == "stop") PrintBanner();
    PROC_LOG("{} {} ...", names.name, verb);
    if (ServiceError error = service.Perform(verb)) {
      PROC_LOG("Failed to {} {}: {}", verb, names.display_name, *error);
      PauseAndExit();
    }
    PROC_LOG("{} {} ok", names.name, verb);
    EndProcess(0);
  }

  PrintBanner();
  if (ServiceError error = service.Run(signals)) {
    PROC_LOG("{}", *error);
    PauseAndExit();
  }
  EndProcess(0);
}

}  // namespace
}  // namespace orvatel

int main(int argc, char** argv) {
  // Client buffers are megabytes each and mostly untouched, and queued copies
  // of key-frame fragments are hundreds of kilobytes. A fixed threshold keeps
  // such blocks mmapped, so unwritten pages cost nothing and freed ones go back
  // to the system; glibc's sliding threshold would move them into heaps that
  // keep every page they once held.
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  orvatel::RaiseOpenFilesLimit();
  // Installed first, before any thread exists: from here on a Ctrl+C that no
  // run waits for ends the process with status 2.
  orvatel::StopSignals signals;
  try {
    orvatel::Main(argc, argv, signals);
  } catch (const std::exception& e) {
    PROC_LOG("{}", e.what());
    orvatel::PauseAndExit();
  }
}

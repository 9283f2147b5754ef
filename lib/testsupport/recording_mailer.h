// Test helper: a mailer program that stands in for the mail transfer agent and
// records each run, with the hooks that send mail through it.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "directory/mailer.h"
#include "runtime/hooks.h"
#include "testsupport/temp_dir.h"

namespace tallro::testing {

// A mailer program that records each run: its arguments (after its own name)
// and the text it read on standard input.
class RecordingMailer {
 public:
  struct Run {
    std::vector<std::string> args;
    std::string input;
    bool operator<(const Run& other) const { return args < other.args; }
  };

  RecordingMailer() {
    writeFile(program(),
              "#!/bin/sh\n"
              "out=\"" +
                  dir_.path() +
                  "/run.$$\"\n"
                  "printf '%s\\0' \"$@\" > \"$out.args\"\n"
                  "cat > \"$out.input\"\n");
    ::chmod(program().c_str(), 0700);
  }
  RecordingMailer(const RecordingMailer&) = delete;
  RecordingMailer& operator=(const RecordingMailer&) = delete;

  std::string program() const { return dir_ / "mailer"; }

  // Hooks that send mail through this mailer with the given options and
  // delimiter; the other members are left to the library.
  ProgramHooks hooks(const std::string& options = "-t", const std::string& delimiter = " ") const {
    ProgramHooks h;
    const std::string command = program();
    h.getMailerCmd = [command] { return command; };
    h.getMailerOpts = [options] { return options; };
    h.getMailerDelimiter = [delimiter] { return delimiter; };
    return h;
  }

  // Waits for every mailer started, then hands out what each recorded
  // (ordered by arguments) and forgets it.
  std::vector<Run> runs() {
    reapMailers(1);
    std::vector<Run> all;
    for (const std::string& name : dir_.names()) {
      if (!name.ends_with(".args")) continue;
      const std::string stem = dir_ / name.substr(0, name.size() - 5);
      Run run;
      const std::string args = readFile(stem + ".args");
      for (std::size_t at = 0; at < args.size();) {
        const std::size_t end = args.find('\0', at);
        run.args.push_back(args.substr(at, end - at));
        at = end + 1;
      }
      run.input = readFile(stem + ".input");
      std::filesystem::remove(stem + ".args");
      std::filesystem::remove(stem + ".input");
      all.push_back(std::move(run));
    }
    std::sort(all.begin(), all.end());
    return all;
  }

 private:
  TempDir dir_;
};

}  // namespace tallro::testing

// The real korvo serve program running in the background for a test, stopped when it goes away.
#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace korvo::test {

class ServeProcess {
 public:
  // Starts program with args; its standard error goes to a file in the system's temporary
  // folder. env entries are laid over this process's environment (an empty value unsets).
  ServeProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {});
  ~ServeProcess();  // SIGTERM, then waits
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // Waits until 127.0.0.1:port answers /health with 200; false after timeout_ms or when the
  // program ended.
  bool WaitHealthy(int port, int timeout_ms = 20000);

  // Waits for the program to end by itself; its exit code (-1 after timeout_ms or on a signal).
  int WaitExit(int timeout_ms = 20000);

  // Whether it is still running.
  bool Running();

  // What it wrote to standard error so far.
  std::string Err() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string err_path_;
};

}  // namespace korvo::test

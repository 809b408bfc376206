/*
 * Runs a private dbus-daemon for as long as the object lives. The constructor writes a config into
 * a fresh temporary folder and forks the daemon with its stdout on a pipe. It then reads the first
 * line the daemon prints as the bus address. The destructor stops the daemon and deletes the
 * folder. Any failed step leaves the address empty.
 */
#include "platform/desktop/testing/private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kolu::desktop::testing {

PrivateBus::PrivateBus(bool system) {
  // mkdtemp replaces the X's in place, so tmpl then holds the created folder's name.
  char tmpl[] = "/tmp/kolu-bus-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return;
  dir_ = tmpl;
  std::string conf = dir_ + "/bus.conf";
  std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig><type>"
                      << (system ? "system" : "session") << "</type><listen>unix:dir=" << dir_
                      << "</listen><auth>EXTERNAL</auth>"
                         "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test that crashes takes its bus with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(out[1], 1);
    std::string arg = "--config-file=" + conf;
    ::execlp("dbus-daemon", "dbus-daemon", arg.c_str(), "--nofork", "--print-address=1", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  pollfd p{out[0], POLLIN, 0};
  while (::poll(&p, 1, 10'000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  address_ = line;
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace kolu::desktop::testing

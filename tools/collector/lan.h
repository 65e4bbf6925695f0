#pragma once

// The collector's own web interface on the local network, as far as
// orvanta uses it: /json, /backup.bin, and behind Digest authentication
// /secret, /mailboxUpload and /reset.

#include <httplib.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "collector.h"
#include "demo_house.h"

namespace orvanta::tools {

struct LanSettings {
  std::string Password;     // empty: no device password set yet (403)
  std::string EvalURL;      // an evaluator address entered on the device
  std::string MailboxBase;  // where it uploads, as orvanta's -mailbox
  std::vector<demo::DemoMeter> Meters;
  telegram::Day From, To;   // the days its backup holds
  bool HasBackup = true;    // false: /backup.bin answers 404
  // A state reported after a restart instead of "mailbox", as a device does
  // whose secret serves something else.
  std::string StateAfterRestart;
  // false: it takes the secret but never reaches its mailbox (no time, no
  // internet).
  bool ReachesMailbox = true;
};

class LanDevice {
 public:
  explicit LanDevice(LanSettings settings) : s_(std::move(settings)) {}
  void Register(httplib::Server& http);

  // The secret the device works with since its last restart.
  std::string ActiveSecret();
  int Restarts();
  int Uploads();

 private:
  // Empty when the request carries valid credentials, else the answer sent.
  bool authorized(const httplib::Request& req, httplib::Response& res);
  std::string state();

  std::mutex mu_;
  LanSettings s_;
  std::string pending_;
  std::string active_;
  std::string nonce_;
  int restarts_ = 0;
  int uploads_ = 0;
};

}  // namespace orvanta::tools

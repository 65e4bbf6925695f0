#pragma once

// Start-up and shutdown of the program: one instance per data folder, the
// log, the per-run secrets, the web application on 127.0.0.1 and the console
// mode where there is no notification area.

#include <string>

#include "orvanta/app/platform.h"
#include "orvanta/app/program.h"
#include "orvanta/common/error.h"
#include "orvanta/web/server.h"

namespace orvanta::app {

// Runs the program until it ends; an error is for the message box.
Status run(const Config& config);

// "http://127.0.0.1:8228/start?k=…"
std::string startURL(int port, const std::string& key);
inline constexpr const char* kStartFile = ".orvanta-start";
inline constexpr const char* kLogFile = "orvanta.log";


// "Abgeholt." or "Nicht abgeholt. " and the houses whose fetch failed.
std::string fetchSummary(web::Server& server);

}  // namespace orvanta::app

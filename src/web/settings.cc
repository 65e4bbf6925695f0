// The settings page: devices, their setup on the local network, their
// settings and secrets, reading data without the internet.

#include "orvanta/web/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>

#include "orvanta/common/quote.h"
#include "orvanta/common/strings.h"
#include "orvanta/billing/readings.h"
#include "orvanta/report/report.h"
#include "orvanta/web/server.h"
#include "orvanta/web/texts.h"

namespace orvanta::web {
namespace {

// Gives the part between "://" and the next slash. A text without "://" is read from its start,
// one without a slash runs to its end, and a port stays in the result.
std::string HostOf(std::string_view url) {
  const auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

}  // namespace

// Takes the typed list whole or not at all: the first piece that is no meter number ends the parse
// with an error naming it. Blank text gives an empty list, which is a valid result. Order and
// duplicates stay as typed, unlike in allowListFromMasterData.
Result<std::vector<std::string>> parseAllowList(std::string_view text) {
  std::vector<std::string> out;
  std::string piece;
  // Ends the current piece. It is cleared before the checks, so the next number starts empty, and
  // an empty piece counts as nothing. With "12345678, 87654321" the comma stores the first number,
  // the space meets an empty piece, and the call after the loop stores the second.
  const auto flush = [&]() -> Status {
    const std::string number = Trim(piece);
    piece.clear();
    if (number.empty()) return {};
    if (!masterdata::IsMeterNumber(number)) return Fail(Quote(number) + " ist keine Zählernummer (8 Ziffern).");
    out.push_back(number);
    return {};
  };
  for (const char c : text) {
    if (c == '\n' || c == '\r' || c == ',' || c == ';' || c == ' ') {
      if (auto ok = flush(); !ok) return std::unexpected(ok.error());
    } else {
      piece += c;
    }
  }
  // The last number usually has no separator behind it and would be lost without this call.
  if (auto ok = flush(); !ok) return std::unexpected(ok.error());
  return out;
}

// Meters whose number fails the check are left out silently, where parseAllowList would refuse the
// list. Sorting has to come before std::unique, which drops only equal neighbours.
std::vector<std::string> allowListFromMasterData(const masterdata::MasterData& md) {
  std::vector<std::string> out;
  for (const auto& m : md.Meters) {
    if (masterdata::IsMeterNumber(m.Number)) out.push_back(m.Number);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Follows the device through its restart by asking for its status up to 30 times. The pauses alone
// add up to 5 + 30 × 3 = 95 seconds, and the status calls come on top. In the outcome, Ok says
// what was achieved and Error what was not, so both can be filled. A `wait` that returns false
// means the work is to be given up.
SetupOutcome waitForMailbox(const device::Device& d, const Wait& wait) {
  using std::chrono::seconds;
  const SetupOutcome cancelled{"Geheimnis eingetragen.", ErrCancelled.Text()};
  // A pause before the first question, since a device asked at once may still answer from before
  // its restart.
  if (!wait(seconds(5))) return cancelled;
  bool answered = false;
  bool restarting = false;
  std::string lastError;
  for (int round = 0; round < 30; ++round) {
    const auto status = d.Status();
    // Tested ahead of the general failure, otherwise a cancelled call would count as a device that
    // is down and the loop would go on.
    if (!status && status.error().Is(ErrCancelled)) return cancelled;
    // Losing contact is expected during a restart and does not end the wait. It is remembered,
    // though: a device that has been away and comes back without the secret gets no further
    // patience below.
    if (!status) {
      restarting = true;
      lastError = status.error().Text();
    } else if (status->MailboxActive) {
      // The setup is complete at this point, so a refused upload request still reports the device
      // as set up and only adds what the person can do about it.
      if (auto asked = d.RequestUpload(); !asked) {
        return {"Gerät eingerichtet.", "Die erste Übertragung ließ sich nicht anfordern (" + asked.error().Text() +
                                           "). Am Gerät „Jetzt übertragen“ drücken oder bis zur täglichen "
                                           "Übertragung warten."};
      }
      return {"Gerät eingerichtet. Die erste Übertragung kommt in ein, zwei Minuten, dann „Aktualisieren“.", ""};
    } else if (status->EvalSecret == "mailbox" || (!restarting && round < 5)) {
      // Two cases wait on: the secret has been taken but is not active yet, or the device has not
      // been seen down and may still be answering from before the restart. The second is allowed
      // in rounds 0 to 4, that is up to about 5 + 4 × 3 = 17 seconds of pauses.
      answered = true;
    } else {
      // Asking again is given up here: the device came back from its restart, or answered without
      // a break into round 5, and still does not hold the secret as one for the mailbox. Ok stays
      // empty because the setup did not take effect.
      return {"", "Das Gerät hat das Geheimnis nicht als Geheimnis für den orvanta übernommen (Zustand „" +
                      status->EvalSecret +
                      "“). Ist am Gerät eine Evaluator-Adresse eingetragen? Dann bitte leeren und noch einmal "
                      "einrichten."};
    }
    if (!wait(seconds(3))) return cancelled;
  }
  // One answer in any round is enough for this message, even if later rounds failed.
  if (answered) {
    return {"Geheimnis eingetragen.",
            "Das Gerät arbeitet nach dem Neustart noch nicht für den orvanta. Hat es eine Uhrzeit (Internet) und ein "
            "gültiges Geheimnis? Der Zustand steht in seiner Weboberfläche unter Status."};
  }
  // Reached only when every round failed to get a status, since the other branches return or set
  // `answered`. So lastError holds the text of the last round.
  return {"Geheimnis eingetragen.",
          fmt::format("Das Gerät ist nach dem Neustart nicht wieder erreichbar ({}). Läuft es, kommt die erste "
                      "Übertragung zur täglichen Zeit, oder am Gerät „Jetzt übertragen“ drücken.",
                      lastError)};
}

// Pauses for `d` and returns true, or returns false once the server is stopping. When the member
// Wait is set, it takes the place of the real pause, but the result still comes from the stop
// token.
bool Server::wait(std::chrono::milliseconds d) const {
  const std::stop_token stop = stop_.get_token();
  if (Wait) {
    Wait(d);
  } else {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Nothing notifies this variable and the predicate is never true, so only the time running out
    // or a stop request ends the wait; a spurious wakeup does not. condition_variable_any is
    // needed because std::condition_variable has no wait that takes a stop token.
    cv.wait_for(lock, stop, d, [] { return false; });
  }
  // The token decides, not wait_for, whose result is that of the predicate and therefore false in
  // both cases.
  return !stop.stop_requested();
}

// Builds the page from one copy of the configuration, so the device indexes, names and count agree
// even if a device is added or removed meanwhile.
void Server::handleSettings(Request& req, Response& res, const HousePtr& h) {
  const auto cfg = h->Config();
  const bool multi = cfg.Devices.size() > 1;
  // Stays 0 when the statistics cannot be read; the page is shown all the same.
  std::int64_t entries = 0;
  if (auto stats = h->Store().Stats(telegram::DayOf(now()))) entries = stats->TotalEntries;
  nlohmann::json devices = nlohmann::json::array();
  for (std::size_t i = 0; i < cfg.Devices.size(); ++i) {
    const house::Device& d = cfg.Devices[i];
    const auto& f = d.Fetch;
    // Stored entries speak for a device only when it is the only one. With several, they could
    // have come from another, so each needs an upload time of its own.
    const bool connected = f.Uploaded != kZeroInstant || (cfg.Devices.size() == 1 && entries > 0);
    std::vector<std::string> allow = d.Settings.AllowList;
    // The list the device reports is shown only if it belongs to the settings version saved here.
    // If version 7 is saved and the device still reports 6, the saved list stays in the form, so a
    // change not yet taken over does not seem lost. An empty reported list leaves the saved one
    // too.
    if (f.Status && !f.Status->AllowList.empty() && f.Status->Settings == d.Settings.Version) {
      allow = f.Status->AllowList;
    }
    std::string allowLines, allowShown;
    for (std::size_t k = 0; k < allow.size(); ++k) {
      // One number per line, a form parseAllowList can read back.
      allowLines += (k ? "\n" : "") + allow[k];
    }
    if (f.Status) {
      for (std::size_t k = 0; k < f.Status->AllowList.size(); ++k) allowShown += (k ? ", " : "") + f.Status->AllowList[k];
    }
    // The anchors are "geraet" for index 0 and "geraet-1" for index 1, which handleDeviceAdd jumps
    // to, while the placeholder counts from one, so index 1 reads "Gerät 2". The first device is
    // not removable; the tenants' pages are provided with its keys. NotifyGone marks a saved
    // address that differs from the reminder last reported, but not while the device is still
    // waiting.
    devices.push_back({
        {"I", i},
        {"Anchor", i == 0 ? std::string("geraet") : fmt::format("geraet-{}", i)},
        {"Name", cfg.DeviceName(i)},
        {"Heading", multi ? cfg.DeviceName(i) : "Gerät"},
        {"Placeholder", fmt::format("Gerät {}", i + 1)},
        {"Multi", multi},
        {"First", i == 0},
        {"FirstOfSeveral", i == 0 && multi},
        {"Removable", i > 0},
        {"Connected", connected},
        {"FetchError", f.Error},
        {"Uploaded", f.Uploaded != kZeroInstant ? when(f.Uploaded) : ""},
        {"Waiting", f.Waiting},
        {"Pending", d.Pending()},
        {"HasStatusList", f.Status && !f.Status->AllowList.empty()},
        {"Listed", f.Status ? f.Status->AllowList.size() : 0},
        {"ListedText", allowShown},
        {"Dropped", f.Status && f.Status->Dropped > 0 ? std::to_string(f.Status->Dropped) : ""},
        {"AllowList", allowLines},
        {"Poll", d.Settings.Poll()},
        {"Secret", mailbox::Group(d.Secret)},
        {"Addr", d.Addr},
        {"Email", d.Notify.Email},
        {"Label", d.Notify.Label},
        {"NotifyGone", !d.Notify.Email.empty() && f.Reminder != d.Notify.Email && !f.Waiting},
    });
  }
  nlohmann::json detected = nlohmann::json::array();
  for (const auto& d : *h->DetectedMeters(telegram::DayOf(now()))) {
    detected.push_back({{"Number", d.Number},
                        {"Kind", d.KindOK ? std::string(kindOption(d.Kind).Name) : d.TypeName},
                        {"LastSeen", d.LastSeen}});
  }
  render(req, res, h, "settings", "Einstellungen", "", "",
         {{"Demo", cfg.Demo},
          {"Detected", detected},
          {"HasDetected", !detected.empty()},
          {"Devices", devices},
          {"Multi", multi},
          {"Single", !multi},
          {"PollMin", kPollMin},
          {"PollMax", kPollMax},
          {"Dir", h->Dir()},
          {"AutoProvide", cfg.AutoProvide},
          {"LastProvided", cfg.Pages.Month.empty() ? std::string() : report::MonthLabel(cfg.Pages.Month)},
          {"MailboxHost", Mailbox ? HostOf(Mailbox->Base()) : ""},
          {"Base", housePath(h, "")}});
}

// Writes the secret to the device, restarts it and waits until it works for the mailbox. Each step
// needs the one before, and a failure returns to the settings with its own message. The request
// stays open during the whole wait, which can take more than a minute and a half.
void Server::handleDeviceSetup(Request& req, Response& res, const HousePtr& h, std::size_t i) {
  const std::string settings = housePath(h, "/settings");
  const std::string address = req.FormValue("address");
  // The password serves this one action; it is neither stored nor logged.
  auto d = device::Device::New(address, req.FormValue("device_password"));
  if (!d) return back(req, res, settings, "", d.error().Text());
  // Server::wait listens to the same stop source, so a stopping server ends both the device calls
  // and the pauses between them.
  d->Cancel = stop_.get_token();
  // Kept before the device has been reached, so a person need not type the address again after a
  // failed attempt. handleImportLAN stores it only after a successful read.
  if (auto stored = h->SetDeviceAddr(i, address); !stored) return back(req, res, settings, "", stored.error().Text());
  const auto status = d->Status();
  if (!status) return back(req, res, settings, "", status.error().Text());
  // This check and the next come before SetSecret, so a refused setup has neither written a secret
  // nor caused a restart.
  if (!status->Auth) {
    return back(req, res, settings, "",
                "Am Gerät ist noch kein Gerätepasswort gesetzt. Bitte zuerst in seiner Weboberfläche festlegen.");
  }
  if (!status->EvalURL.empty()) {
    return back(req, res, settings, "",
                "Am Gerät ist eine Evaluator-Adresse eingetragen (" + status->EvalURL +
                    "). Solange sie gesetzt ist, meldet das Gerät an den Evaluator und nicht an den orvanta. Bitte in "
                    "der Weboberfläche des Geräts unter Konfiguration die Evaluator-Adresse leeren, speichern und "
                    "dann hier noch einmal einrichten.");
  }
  const auto cfg = h->Config();
  // The device may have been removed while the calls above ran, so the index is checked against a
  // configuration read just now.
  if (i >= cfg.Devices.size()) return back(req, res, settings, "", "Das Gerät gibt es nicht mehr.");
  if (auto set = d->SetSecret(cfg.Devices[i].Secret); !set) {
    return back(req, res, settings, "", "Geheimnis nicht eingetragen: " + set.error().Text());
  }
  // Reported apart from a failed SetSecret because the secret is already on the device and only
  // the restart is left to do.
  if (auto restarted = d->Restart(); !restarted) {
    return back(req, res, settings, "",
                "Geheimnis eingetragen, aber der Neustart ging nicht: " + restarted.error().Text() +
                    " Bitte das Gerät von Hand neu starten.");
  }
  const SetupOutcome out = waitForMailbox(*d, [this](std::chrono::milliseconds ms) { return wait(ms); });
  // Both texts are passed on, as a setup can be partly done. Only full success leads to the
  // house's page instead of back to the settings.
  if (!out.Error.empty()) return back(req, res, settings, out.Ok, out.Error);
  back(req, res, housePath(h, ""), out.Ok, "");
}

// All input is checked before the push, so a bad number or interval changes nothing. The mere
// presence of from_masterdata selects the master data, and the typed list is then not read.
void Server::handleDeviceSettings(Request& req, Response& res, const HousePtr& h, std::size_t i) {
  const std::string settings = housePath(h, "/settings");
  auto list = req.HasFormValue("from_masterdata") ? Result<std::vector<std::string>>(allowListFromMasterData(h->Get()))
                                                  : parseAllowList(req.FormValue("allow_list"));
  if (!list) return back(req, res, settings, "", list.error().Text());
  const std::string pollText = Trim(req.FormValue("poll"));
  int poll = 0;
  // The whole text must be a number: "15 min" stops after the 15 and is refused by the comparison
  // with `end`, and a value too large for int is refused through `ec`.
  const auto [end, ec] = std::from_chars(pollText.data(), pollText.data() + pollText.size(), poll);
  if (pollText.empty() || ec != std::errc() || end != pollText.data() + pollText.size() || poll < kPollMin ||
      poll > kPollMax) {
    return back(req, res, settings, "", fmt::format("Das Gerät fragt alle {} bis {} Minuten nach.", kPollMin, kPollMax));
  }
  const auto cfg = h->Config();
  // The interval in force before the change, since the device learns of a new one only at its next
  // question. Going from 30 to 10 minutes, the message has to say 30.
  const int before = i < cfg.Devices.size() ? cfg.Devices[i].Settings.Poll() : kPollMin;
  // Sets just these two fields and leaves the other settings as they are. The form counts in
  // minutes, the settings in seconds: 10 becomes 600.
  const auto pushed = h->PushConfig(*Mailbox, i, [&](house::DeviceSettings& s) {
    s.AllowList = *list;
    s.ConfigPollSeconds = poll * 60;
  });
  afterPush(req, res, settings, pushed, before);
}

// Turns the result of a push into a message. "Not found" is told as a success, because the
// settings follow after the device's first upload. Every text here says that the settings are
// saved, so input has to be refused before the push.
void Server::afterPush(Request& req, Response& res, const std::string& path, const Status& pushed, int pollBefore) {
  if (pushed) {
    return back(req, res, path, fmt::format("Gespeichert. Das Gerät übernimmt die Einstellungen innerhalb von {} Minuten.", pollBefore), "");
  }
  if (mailbox::IsNotFound(pushed.error())) {
    return back(req, res, path, "Gespeichert. Abgelegt wird es nach der ersten Übertragung des Geräts.", "");
  }
  back(req, res, path, "", "Gespeichert, aber nicht abgelegt: " + pushed.error().Text());
}

// An empty address is no error but signs the reminders off, through the same SetNotify call.
void Server::handleDeviceReminder(Request& req, Response& res, const HousePtr& h, std::size_t i) {
  const std::string settings = housePath(h, "/settings");
  const std::string email = Trim(req.FormValue("email"));
  if (auto set = h->SetNotify(*Mailbox, i, email, req.FormValue("label")); !set) {
    return back(req, res, settings, "", set.error().Text());
  }
  back(req, res, settings, email.empty() ? "Erinnerungen abgemeldet." : "Gespeichert. Die Erinnerungen kommen an " + email + ".", "");
}

// The device keeps its former secret until handleDeviceSetup writes the new one to it, hence the
// request to set it up again.
void Server::handleDeviceNewSecret(Request& req, Response& res, const HousePtr& h, std::size_t i) {
  const std::string settings = housePath(h, "/settings");
  if (req.FormValue("confirmed") != "1") {
    return back(req, res, settings, "", "Bitte das Häkchen setzen, um das neue Geheimnis zu bestätigen.");
  }
  if (auto made = h->NewSecret(*Mailbox, i); !made) return back(req, res, settings, "", made.error().Text());
  back(req, res, settings, "Neues Geheimnis erzeugt. Jetzt das Gerät neu einrichten.", "");
}

void Server::handleDeviceAdd(Request& req, Response& res, const HousePtr& h) {
  if (auto added = h->AddDevice(req.FormValue("name")); !added) {
    return back(req, res, housePath(h, "/settings"), "", added.error().Text());
  }
  const auto cfg = h->Config();
  // Relies on AddDevice appending: the last entry is taken for the new one. With two devices this
  // gives index 1 and the anchor "geraet-1".
  const std::size_t i = cfg.Devices.size() - 1;
  back(req, res, housePath(h, fmt::format("/settings#geraet-{}", i)), cfg.DeviceName(i) + " angelegt. Jetzt verbinden.",
       "");
}

void Server::handleDeviceName(Request& req, Response& res, const HousePtr& h, std::size_t i) {
  const std::string settings = housePath(h, "/settings");
  if (auto renamed = h->RenameDevice(i, req.FormValue("name")); !renamed) {
    return back(req, res, settings, "", renamed.error().Text());
  }
  back(req, res, settings, "Gespeichert.", "");
}

void Server::handleDeviceRemove(Request& req, Response& res, const HousePtr& h, std::size_t i) {
  const std::string settings = housePath(h, "/settings");
  if (req.FormValue("confirmed") != "1") {
    return back(req, res, settings, "", "Bitte das Häkchen setzen, um das Entfernen zu bestätigen.");
  }
  // Read before the removal, after which the index may stand for another device or for none.
  const std::string name = h->Config().DeviceName(i);
  if (auto removed = h->RemoveDevice(*Mailbox, i); !removed) return back(req, res, settings, "", removed.error().Text());
  back(req, res, settings, name + " entfernt. Seine Werte bleiben im Archiv.", "");
}

void Server::handleImportFile(Request& req, Response& res, const HousePtr& h) {
  const FormFile* file = req.File("file");
  if (file == nullptr) return back(req, res, housePath(h, "/settings"), "", "Bitte eine Datei backup.bin wählen.");
  // A view into the uploaded content, not a copy; the request owns the bytes and outlives this
  // call.
  importBackup(req, res, h, ByteView(reinterpret_cast<const std::uint8_t*>(file->Content.data()), file->Content.size()));
}

// Reads the backup straight from the device, without a password. The address is stored only once
// the backup has arrived, so one that did not work does not replace the saved one.
void Server::handleImportLAN(Request& req, Response& res, const HousePtr& h, std::size_t i) {
  const std::string settings = housePath(h, "/settings");
  const std::string address = req.FormValue("address");
  auto d = device::Device::New(address, "");
  if (!d) return back(req, res, settings, "", d.error().Text());
  d->Cancel = stop_.get_token();
  const auto backup = d->Backup();
  if (!backup) return back(req, res, settings, "", backup.error().Text());
  if (auto stored = h->SetDeviceAddr(i, address); !stored) return back(req, res, settings, "", stored.error().Text());
  importBackup(req, res, h, *backup);
}

// The common end of both imports. The result carries a value even beside an error, and its
// Readable flag tells a bad file from a failed save.
void Server::importBackup(Request& req, Response& res, const HousePtr& h, ByteView bytes) {
  const auto imported = h->ImportBackup(bytes);
  if (imported.Err) {
    // A readable backup that could not be stored is no fault of the file.
    const std::string prefix =
        imported.Value.Readable ? "Speichern fehlgeschlagen: " : "Die Datei ist kein backup.bin des trelvik: ";
    return back(req, res, housePath(h, "/settings"), "", prefix + imported.Err->Text());
  }
  const auto& r = imported.Value;
  // Conflicts do not undo the import: the values already stored win, and their number appears as
  // an error next to the success message.
  back(req, res, housePath(h, ""), fmt::format("Eingelesen: {} Telegramme, {} neue Werte.", r.Entries, r.New),
       r.Conflicts > 0
           ? fmt::format("{} Werte weichen von schon gespeicherten ab und wurden nicht übernommen.", r.Conflicts)
           : "");
}

}  // namespace orvanta::web

/*
 * Gives each archive test an open store in its own temporary folder, along with short ways to
 * build days and entries. SetUp clears the folder and opens the store, and TearDown undoes both in
 * reverse order.
 */
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctz/civil_time.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "orvanta/archive/store.h"

namespace orvanta::archive {

inline telegram::Day D(std::string_view text) { return telegram::ParseDay(text).value(); }

// A fresh store in a temporary folder of its own.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Test name and process number keep test programs running side by side apart; leftovers of an
    // earlier run with the same name are cleared before opening.
    dir_ = std::filesystem::temp_directory_path() /
           ("orvanta-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
            "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    auto store = OpenStore((dir_ / "house" / "archive.db").string());
    ASSERT_TRUE(store) << store.error().Text();
    store_ = std::move(*store);
  }
  void TearDown() override {
    // The store goes first, so its database is closed before the files beneath it are removed.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // An entry received at noon (Berlin) of its day.
  static Entry At(std::string meter, std::string_view day, std::string raw = "aa", int rssi = -70) {
    Entry e{std::move(meter), D(day), {}, rssi, std::move(raw)};
    auto seconds = cctz::convert(cctz::civil_second(std::stoi(std::string(day.substr(0, 4))),
                                                    std::stoi(std::string(day.substr(5, 2))),
                                                    std::stoi(std::string(day.substr(8, 2))), 12, 0, 0),
                                 telegram::Local());
    e.ReceivedAt = Instant(seconds);
    return e;
  }

  void Put(const std::vector<Entry>& entries) {
    // A failed ASSERT leaves only Put, not the calling test, which runs on with the failure
    // recorded.
    for (const Entry& e : entries) ASSERT_TRUE(store_->Correct(e));
  }

  std::vector<std::string> DaysOf(const std::string& meter) {
    std::vector<std::string> days;
    // Held in a variable because a loop directly over value() of the temporary result could
    // outlive the entries.
    const std::vector<Entry> entries = store_->All(meter).value();
    for (const Entry& e : entries) days.push_back(e.Day.String());
    return days;
  }

  std::filesystem::path dir_;
  std::unique_ptr<Store> store_;
};

}  // namespace orvanta::archive

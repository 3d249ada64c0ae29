#pragma once
// Two devices on one loop, and the record of a device at a loopback port.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/transfer/transfer.h"
#include "support/capture.h"
#include "support/configured_home.h"
#include "support/files.h"
#include "support/loop.h"

namespace lumvex::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A server and a client device on one running loop, each with the settings of its own
// HOME, and the console captured. Taken down loop first: nothing runs on what goes after.
class TwoDevicesTest : public ::testing::Test {
 protected:
  TwoDevicesTest(std::string server_name, std::string client_name)
      : server_name_(std::move(server_name)), client_name_(std::move(client_name)) {}
  void SetUp() override {
    server_home = std::make_unique<ConfiguredHome>(server_name_);
    home = std::make_unique<ConfiguredHome>(client_name_);
    capture = std::make_unique<StdoutCapture>();
    loop = std::make_unique<NetworkLoop>();
    loop->start();
    client = std::make_unique<TransferService>(*home->config);
    server = std::make_unique<TransferService>(*server_home->config);
  }
  void TearDown() override {
    // Two configurations live under two HOMEs here, one of them not the current HOME: each
    // must have saved its settings into its own folder.
    for (const ConfiguredHome* side : {server_home.get(), home.get()})
      EXPECT_EQ(config_from_text(read_file(side->dir / ".config" / "lumvex" / "config.json")),
                side->config->config())
          << side->config->config().device_name << "'s settings were saved elsewhere";
    quiesce_blocking_pool();
    loop.reset();
    client.reset();
    server.reset();
    capture.reset();
    home.reset();
    server_home.reset();
  }

  std::unique_ptr<ConfiguredHome> server_home, home;
  std::unique_ptr<StdoutCapture> capture;
  std::unique_ptr<NetworkLoop> loop;
  std::unique_ptr<TransferService> client, server;

 private:
  std::string server_name_, client_name_;
};

// An enrolled device that answers at `port` on this machine.
inline Device loopback_device(int port, std::string id = "dev", std::string name = "Box") {
  Device d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.host = "127.0.0.1";
  d.port = port;
  return d;
}

// A loopback port nothing listens on just now (it was free a moment ago).
inline int unused_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
  return probe.local_endpoint().port();
}

}  // namespace lumvex::test

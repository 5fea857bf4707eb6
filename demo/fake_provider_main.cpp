// Serves every imagery provider's requests from one HTTPS port on this
// machine, with a built-in scene: matching imagery round one spot of a box
// in Paris, unrelated imagery everywhere else.
//
//   fake_provider [--port N] [--bind ADDR] [--cert PEM --key PEM] [--write-ca PATH]
//                 [--api-key KEY] [--small-tiles | --match-tiles]
//
// --small-tiles serves 256 x 256 tiles as a real tile service does;
// --match-tiles serves the 640 x 640 matching photograph for every tile (and
// anything else served by default), so that every tile of a satellite scan
// is a match.
// Without --cert/--key it makes a throw-away CA and server certificate;
// --write-ca copies that CA where a build of the service can trust it.
// --api-key refuses every other key or token, as each provider does.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "tests/support/demo_scenario.h"
#include "tests/support/fake_provider.h"
#include "tests/support/test_tls.h"

namespace {

using namespace quillmer::testing;

int usage() {
  std::cerr << "usage: fake_provider [--port N] [--bind ADDR] [--cert PEM --key PEM] "
               "[--write-ca PATH] [--api-key KEY] [--small-tiles | --match-tiles]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  FakeProvider::Options options;
  std::string write_ca, api_key;
  bool small_tiles = false;
  bool match_tiles = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--small-tiles") {
      small_tiles = true;
      continue;
    }
    if (arg == "--match-tiles") {
      match_tiles = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--port") {
      options.port = std::atoi(value.c_str());
    } else if (arg == "--bind") {
      options.bind = value;
    } else if (arg == "--cert") {
      options.cert_file = value;
    } else if (arg == "--key") {
      options.key_file = value;
    } else if (arg == "--write-ca") {
      write_ca = value;
    } else if (arg == "--api-key") {
      api_key = value;
    } else {
      return usage();
    }
  }
  if (options.cert_file.empty() != options.key_file.empty() || (small_tiles && match_tiles))
    return usage();

  try {
    FakeProvider server(options);
    FakeScenario scenario = demo_scenario(server, small_tiles);
    if (match_tiles) scenario.default_photo = "match";
    scenario.api_key = api_key;
    server.set_scenario(scenario);
    if (!write_ca.empty() && options.cert_file.empty())
      std::filesystem::copy_file(quillmer::testing::test_certificates().ca_file, write_ca,
                                 std::filesystem::copy_options::overwrite_existing);
    std::cout << "fake provider listening on " << server.host() << "\n"
              << "  build the service with -DQUILLMER_PROVIDER_HOST=" << server.host() << "\n";
    if (options.cert_file.empty())
      std::cout << "  trust store: "
                << (write_ca.empty() ? quillmer::testing::test_certificates().ca_file : write_ca)
                << "\n";
    std::cout << "  reference photo: " << QUILLMER_TEST_DATA_DIR << "/photos/reference.jpg\n"
              << "  demo box: south " << kDemoSouth << ", west " << kDemoWest << ", north "
              << kDemoNorth << ", east " << kDemoEast << "; matching imagery near "
              << kDemoTargetLat << ", " << kDemoTargetLng << std::endl;
    server.wait();
  } catch (const std::exception& e) {
    std::cerr << "fake_provider: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

// tarvo-sample: builds the sample Tarvo database (version 3.11) on a running jazmer-server, into
// its aliases 0001 (the main shop) and 0002 (the target shop of the reclassification dialog).
// Every table of the sample is made anew; what else the aliases hold stays.

#include <cstdio>
#include <exception>
#include <string>

#include "classlib/forms/forms.h"
#include "engine-storage/jzstorage.h"
#include "engine/jzinit.h"
#include "updater/TarvoSample.h"

namespace {

const char* const kUsage =
    "usage: tarvo-sample [--address ADDR]\n"
    "Builds the sample Tarvo database (version 3.11) into the aliases 0001 and 0002 of the\n"
    "jazmer-server listening on ADDR (default 127.0.0.1), logging in with the empty user name.\n"
    "Tables of the sample that the aliases already hold are replaced.\n";

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--address" && i + 1 < argc) {
      address = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "tarvo-sample: unknown argument '%s'\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  InitializeForms();
  InstallStorageUnits();
  int result = 0;
  try {
    InitializeUnits();
    try {
      tarvo::SampleOptions shop1;
      tarvo::BuildSampleOnServer("Jazmer@" + address, "0001", shop1);
      tarvo::SampleOptions shop2;
      shop2.shop = tarvo::SampleShop::k0002;
      tarvo::BuildSampleOnServer("Jazmer@" + address, "0002", shop2);
      std::printf("tarvo-sample: built the sample in aliases 0001 and 0002 at %s\n", address.c_str());
    } catch (const std::exception& error) {
      std::fprintf(stderr, "tarvo-sample: %s\n", error.what());
      result = 1;
    }
    FinalizeUnits();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tarvo-sample: %s\n", error.what());
    result = 1;
  }
  FinalizeForms();
  return result;
}

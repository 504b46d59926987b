// The fault soak, run by hand:
//   veltrana_soak [--devices N] [--messages N] [--seed N] [--fault-rate F]
//                 [--send-interval S] [--bound S] [--heavy] [--drain-bound S]
//                 [--verbose]
// --heavy: traffic heavier than the links carry, e.g.
//   veltrana_soak --devices 50 --messages 10000 --send-interval 0.1 --heavy
// Prints the summary table and every failure; exits 1 when the oracle failed.

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "SoakEngine.h"

int main(int argc, char** argv) {
  veltrana::soak::SoakOptions options;
  options.devices = 50;
  options.messages = 10'000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Reads the argument after the flag by advancing i, so the loop does not take that argument as
    // a flag; a flag given last with no value ends the program at once with status 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    // std::stoul, std::stoull and std::stod throw for text with no leading number or a value out
    // of range, and that turns into the "bad value" exit 2 below; trailing text after the digits,
    // as in "12x", is accepted.
    try {
      if (arg == "--devices")
        options.devices = std::stoul(value());
      else if (arg == "--messages")
        options.messages = std::stoul(value());
      else if (arg == "--seed")
        options.seed = std::stoull(value());
      else if (arg == "--fault-rate")
        options.faultRate = std::stod(value());
      else if (arg == "--send-interval")
        options.sendInterval = std::stod(value());
      else if (arg == "--bound")
        options.deliveryBound = std::stod(value());
      else if (arg == "--heavy")
        options.heavy = true;
      else if (arg == "--drain-bound")
        options.drainBound = std::stod(value());
      else if (arg == "--verbose")
        options.verbose = true;
      else {
        // An unknown flag also exits with 2, so a status of 1 always means the oracle failed and
        // never a bad command line.
        std::cerr << "usage: " << argv[0]
                  << " [--devices N] [--messages N] [--seed N] [--fault-rate faults-per-device-per-minute]"
                     " [--send-interval seconds] [--bound seconds] [--heavy] [--drain-bound seconds] [--verbose]\n";
        return 2;
      }
    } catch (const std::exception&) {
      std::cerr << "bad value for " << arg << "\n";
      return 2;
    }
  }
  std::cout << "fault soak: " << options.devices << " devices, " << options.messages << " messages, seed "
            << options.seed << ", " << options.faultRate << " faults per device per minute, a send every "
            << options.sendInterval << " s" << (options.heavy ? " (heavy traffic)" : "") << "\n";
  // This call is outside the try above, so an exception from runSoak (std::invalid_argument for
  // fewer than two devices, per the header) does not become exit status 2.
  const auto report = veltrana::soak::runSoak(options);
  std::cout << report.table();
  std::cout
      << "(expected: deliveries the oracle requires; extra: deliveries beyond them; lost:req: required and"
         " missing; lost:unrch: receiver not reachable over steady links; lost:relay: sender had 4+ users"
         " admitted; reported/excused/stuck: sent reports in the bound / missing with no steady"
         " neighbour / missing although there was one)\n";
  // Prints at most fifty failures; with 73 failures, 50 lines are followed by "... 23 more".
  const std::size_t shown = 50;
  for (std::size_t i = 0; i < report.failures.size() && i < shown; ++i)
    std::cout << "  " << report.failures[i] << "\n";
  if (report.failures.size() > shown) std::cout << "  ... " << report.failures.size() - shown << " more\n";
  return report.passed() ? 0 : 1;
}

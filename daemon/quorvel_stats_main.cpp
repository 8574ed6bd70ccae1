/*
 * Hands the statistics daemon's manual and command line to the shared command runner.
 */
#include "quorvel_cli.hpp"
#include "quorvel_stats.hpp"

int main(int argc, char** argv) {
  quorvel_stats::Options options;
  return quorvel_cli::run(argc, argv, quorvel_stats::info(), [&options](manual::Command& program) {
    quorvel_stats::command_line(program, options);
  });
}

/*
 * Runs the exporter; options lives in main, so the lambda's reference stays valid.
 */
#include "quorvel_cli.hpp"
#include "quorvel_influx.hpp"

int main(int argc, char** argv) {
  quorvel_influx::Options options;
  return quorvel_cli::run(argc, argv, quorvel_influx::info(), [&options](manual::Command& program) {
    quorvel_influx::command_line(program, options);
  });
}

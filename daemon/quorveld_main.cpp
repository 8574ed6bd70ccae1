/*
 * Hands the command line to quorvel_cli::run, with a callback that binds the daemon's options.
 */
#include "quorvel_cli.hpp"
#include "quorveld.hpp"

int main(int argc, char** argv) {
  quorveld::Options options;
  return quorvel_cli::run(argc, argv, quorveld::info(),
                          [&options](manual::Command& program) { quorveld::command_line(program, options); });
}

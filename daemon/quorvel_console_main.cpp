/*
 * Runs the console client; options lives in main, so the lambda's reference stays valid.
 */
#include "quorvel_cli.hpp"
#include "quorvel_console.hpp"

int main(int argc, char** argv) {
  quorvel_console::Options options;
  return quorvel_cli::run(argc, argv, quorvel_console::info(), [&options](manual::Command& program) {
    quorvel_console::command_line(program, options);
  });
}

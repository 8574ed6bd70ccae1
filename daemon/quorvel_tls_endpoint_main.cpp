/*
 * Hands the endpoint's description, options and action to the shared command-line runner, whose
 * result becomes the exit status.
 */
#include "quorvel_cli.hpp"
#include "quorvel_tls_endpoint.hpp"

int main(int argc, char** argv) {
  quorvel_tls_endpoint::Options options;
  return quorvel_cli::run(argc, argv, quorvel_tls_endpoint::info(), [&options](manual::Command& program) {
    quorvel_tls_endpoint::command_line(program, options);
  });
}

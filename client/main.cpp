#include <csignal>

#include "quorvel_cli.hpp"
#include "subcommands.hpp"

int main(int argc, char** argv) {
  // A daemon that closes the connection early must give a write error, not
  // end the client.
  std::signal(SIGPIPE, SIG_IGN);
  return quorvel_cli::run(argc, argv, quorvel_client::program_info(), quorvel_client::define);
}

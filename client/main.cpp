#include <csignal>

#include "interrupt.hpp"
#include "quorvel_cli.hpp"
#include "subcommands.hpp"

int main(int argc, char** argv) {
  // A daemon that closes the connection early must give a write error, not
  // end the client.
  std::signal(SIGPIPE, SIG_IGN);
  quorvel_client::remove_temporaries_when_interrupted();
  return quorvel_cli::run(argc, argv, quorvel_client::program_info(), quorvel_client::define);
}

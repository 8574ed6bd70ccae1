#pragma once
// The programs' event-loop I/O: listening sockets and connections, the chunk
// framing of every message, waiting for child processes, bounded streams and
// streamed zlib compression. One io_context on one thread; loop thread only.

#include "vmm_lwt/chunk.hpp"
#include "vmm_lwt/connection.hpp"
#include "vmm_lwt/process.hpp"
#include "vmm_lwt/socket.hpp"
#include "vmm_lwt/sync.hpp"
#include "vmm_lwt/wire.hpp"
#include "vmm_lwt/zlib_stream.hpp"

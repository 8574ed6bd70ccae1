#pragma once
// The model shared by all programs: names, paths of sockets and files,
// policies, unikernels, statistics records and process exits.

#include "vmm_core/name.hpp"
#include "vmm_core/paths.hpp"
#include "vmm_core/policy.hpp"
#include "vmm_core/stats.hpp"
#include "vmm_core/unikernel.hpp"

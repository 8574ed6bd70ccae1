#include "vmm_ring.hpp"

namespace vmm_ring {

template class Ring<std::string>;

}  // namespace vmm_ring

// A test hook of VectorList: the scan runs one of several kernels, the
// widest the host CPU runs (AVX-512, AVX2, or the portable one, which is SSE
// on x86-64). Each gives exactly the scores of the scalar loop; tests select
// each one the host can run to prove that.
//
// Threads: select_scan_kernel changes what every later scan of the process
// uses; call it while no scan runs. Neither function fails otherwise.
#pragma once

#include <vector>

namespace quorvel::store {

enum class ScanKernel { avx512, avx2, portable };

// The kernels this host can run, the one scans use by default first.
std::vector<ScanKernel> runnable_scan_kernels();

// Makes later scans use `kernel`; false (and nothing changes) when the host
// cannot run it.
bool select_scan_kernel(ScanKernel kernel);

}  // namespace quorvel::store

// mpirun -np N [--hostfile H] pairmend-mpi infile crc32 md5
// pairmend-mpi --help | --version
//
// pairmend spread over the ranks of an MPI job: the same operands, the
// same output byte for byte and the same statuses, with the work of the
// confirmation divided among the ranks, on one host or many.
#include "cluster/mpi_run.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  pairmend::platform_init();
  const auto args = pairmend::command_line_operands(argc, argv);
  return pairmend::run_mpi(args, PAIRMEND_VERSION, &argc, &argv);
}

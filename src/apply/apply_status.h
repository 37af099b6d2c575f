// pairmend-apply's exit statuses, which scripts read.
#pragma once

namespace pairmend {

enum ApplyStatus : int {
  WRITTEN = 0,
  NO_REPAIR = 1,
  SEVERAL_REPAIRS = 2,
  NOT_WRITTEN = 3,
  WRONG_OPTION = 64,
};

}  // namespace pairmend

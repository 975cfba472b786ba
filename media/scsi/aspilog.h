// Test seam of the ASPI layer's debug log: the log's path and the answer whether its file exists
// are found once per process; tests forget them to look again.
#pragma once

namespace custrel::media {

void ForgetAspiLogFile();

}  // namespace custrel::media

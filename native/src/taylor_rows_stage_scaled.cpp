// The rows-as-units stage made for the scaled score providers (see
// taylor_rows_stage.hpp): a file of its own, compiled beside
// taylor_rows_stage.cpp.
#include "taylor_rows_stage.hpp"

namespace orvan::taylor::detail {

ORVAN_ROWS_STAGE(ScaledScores<EstimatorScores<Kind::Mean>>)
ORVAN_ROWS_STAGE(ScaledScores<EstimatorScores<Kind::Total>>)
ORVAN_ROWS_STAGE(ScaledScores<EstimatorScores<Kind::Ratio>>)
ORVAN_ROWS_STAGE(ScaledScores<EstimatorScores<Kind::Share>>)
ORVAN_ROWS_STAGE(ScaledScores<EstimatorScores<Kind::Count>>)
ORVAN_ROWS_STAGE(ScaledScores<EstimatorScores<Kind::RatioShare>>)

}  // namespace orvan::taylor::detail

# R's stratified API sample as write.csv leaves it (NA where a value is
# missing), a few columns of it: the file the R user's slips read.
library(survey)
data(api)
cols <- c("snum", "stype", "api00", "api99", "target", "acs.k3", "avg.ed", "sch.wide", "yr.rnd", "enroll", "pw", "fpc")
write.csv(apistrat[, cols], "apistrat_written.csv", row.names = FALSE)

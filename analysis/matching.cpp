#include "matching.h"

const char* const kMatchingReportHeader =
    "Object_ID,X,Y,Volume,Best_template,Best_error,Best_angle,Second_best_template,"
    "Second_best_error,Second_best_angle\n";

void write_report_line(FILE*, int, double, double, double, bool, const std::string&, double, double,
                       const std::string&, double, double) {}
void write_matching_report(const char*, BCGrid*, AnalysisState&, const std::vector<BCGrid*>&, MatchingHost&) {}

/*
 * Fixes one signature for URL rules and one for plan functions, so that a catalogue row can hold
 * any of them as a plain function pointer. A URL rule takes the source, the run request and a
 * product token and gives back either a text or a ModelError, as a value. A plan function takes
 * pointers to a recipe's fields and answers with the word of a file family. That answer is a view,
 * so the text behind it has to outlive the call, as a string literal does.
 */
#pragma once
// The functions the catalogue entries point to: each model's URL rule (urls.cpp) and its choice
// of file family for a recipe's fields (fetch_plan.cpp). Only the catalogue table names them.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "models/catalogue.hpp"

namespace corvane_models::model_rules {

using UrlResult = std::expected<std::string, ModelError>;
using corvane_core::ModelRunRequest;
using PlanFields = std::vector<const PlotRecipeField*>;

// The token is a view borrowed for the length of the call, so a rule that wants to keep it, for
// instance inside an error, has to copy it into a std::string.
UrlResult hrrr_url(SourceId source, const ModelRunRequest& r, std::string_view token);
UrlResult gfs_url(SourceId source, const ModelRunRequest& r, std::string_view token);
UrlResult gdas_url(SourceId source, const ModelRunRequest& r, std::string_view token);
UrlResult gefs_url(SourceId source, const ModelRunRequest& r, std::string_view token);
UrlResult aigfs_url(SourceId source, const ModelRunRequest& r, std::string_view token);
UrlResult ensstat_url(SourceId source, const ModelRunRequest& r, std::string_view token);
UrlResult ecmwf_open_data_url(SourceId source, const ModelRunRequest& r, std::string_view token);
UrlResult aifs_url(SourceId source, const ModelRunRequest& r, std::string_view token);
UrlResult rap_url(SourceId source, const ModelRunRequest& r, std::string_view token);
UrlResult nam_url(SourceId source, const ModelRunRequest& r, std::string_view token);
UrlResult hiresw_url(SourceId source, const ModelRunRequest& r, std::string_view token);
UrlResult href_url(SourceId source, const ModelRunRequest& r, std::string_view token);
UrlResult sref_url(SourceId source, const ModelRunRequest& r, std::string_view token);
UrlResult analysis_url(SourceId source, const ModelRunRequest& r, std::string_view token);
UrlResult nbm_url(SourceId source, const ModelRunRequest& r, std::string_view token);
UrlResult rrfs_url(SourceId source, const ModelRunRequest& r, std::string_view token);
UrlResult refs_url(SourceId source, const ModelRunRequest& r, std::string_view token);
UrlResult wrf_url(SourceId source, const ModelRunRequest& r, std::string_view token);

// The vector holds borrowed pointers, so a plan function neither owns nor frees the fields. Where
// a trailing comment names two models, both share that function, and a change made for one also
// changes the other.
std::string_view hrrr_plan(const PlanFields& fields);
std::string_view global_plan(const PlanFields& fields);  // gfs, gdas
std::string_view gefs_plan(const PlanFields& fields);
std::string_view aigfs_plan(const PlanFields& fields);
std::string_view ensstat_plan(const PlanFields& fields);  // aigefs, hgefs
std::string_view ecmwf_plan(const PlanFields& fields);    // ecmwf open data, aifs
std::string_view rap_plan(const PlanFields& fields);
std::string_view nam_plan(const PlanFields& fields);
std::string_view hiresw_plan(const PlanFields& fields);
std::string_view href_plan(const PlanFields& fields);
std::string_view sref_plan(const PlanFields& fields);
std::string_view analysis_plan(const PlanFields& fields);  // rtma, urma
std::string_view nbm_plan(const PlanFields& fields);
std::string_view rrfs_a_plan(const PlanFields& fields);
std::string_view rrfs_public_plan(const PlanFields& fields);
std::string_view refs_plan(const PlanFields& fields);
std::string_view firewx_plan(const PlanFields& fields);
std::string_view wrf_plan(const PlanFields& fields);

}  // namespace corvane_models::model_rules

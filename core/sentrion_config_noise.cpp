// The store's side of the noise analysis: one grouped query that counts recorded events per
// target, so that the analysis never reads the event rows themselves.

#include <sqlite3.h>

#include "core/sentrion_config.h"
#include "core/sentrion_config_sql.h"

namespace keelstone {

using store_sql::Statement;

// Fills pairs with one (target_path, count) entry per distinct non-empty target among rows of the
// given event types, and sets total to the sum of those counts. It returns 0 on success, kNotOpen
// without a database, or the prepare error. Both outputs are cleared first, so an empty type list
// yields empty results and 0 without taking the lock.
int SentrionConfig::AggregateNoisePaths(const std::vector<std::string>& event_types,
                                        std::vector<std::pair<std::string, int64_t>>& pairs, int64_t& total,
                                        bool unmatched_only, const NoiseAggregateOptions& options) {
  pairs.clear();
  total = 0;
  if (event_types.empty()) return 0;

  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return kNotOpen;

  std::string sql = "SELECT target_path, ";
  // With sum_repeat_count each row weighs its repeat_count. Otherwise each row counts once.
  sql += options.sum_repeat_count ? "SUM(repeat_count)" : "COUNT(*)";
  sql += " FROM event WHERE target_path <> '' AND event_type IN (";
  // One placeholder per type; for example, three types give "?,?,?".
  for (size_t i = 0; i < event_types.size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += ")";
  if (unmatched_only) {
    sql +=
        " AND matched_rule_id = '' AND COALESCE(attribution_source,'') NOT IN "
        "('missing_audit_token','walk_incomplete')";
  }
  if (options.zero_rule_id_only) sql += " AND rule_id = 0";
  if (!options.access_mode.empty()) sql += " AND access_mode = ?";
  if (!options.owner_sid.empty()) sql += " AND owner_sid != '' AND owner_sid = ?";
  sql += " GROUP BY target_path";

  Statement s;
  const int rc = s.Prepare(db_, sql);
  if (rc != SQLITE_OK) return rc;
  int index = 1;
  // Binding must follow the SQL order: types first, then access mode, then owner SID, each only
  // when its clause was appended.
  for (const std::string& type : event_types) s.BindText(index++, type);
  if (!options.access_mode.empty()) s.BindText(index++, options.access_mode);
  if (!options.owner_sid.empty()) s.BindText(index++, options.owner_sid);

  // A step error ends the loop quietly, and the call still returns 0 with the rows read so far.
  while (s.Step() == SQLITE_ROW) {
    const int64_t count = sqlite3_column_int64(s, 1);
    pairs.emplace_back(store_sql::ColumnText(s, 0), count);
    total += count;
  }
  return 0;
}

}  // namespace keelstone

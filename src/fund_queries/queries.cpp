/*
 * The table of fund queries that the other files read by position: for each, its name in the
 * namespace and in the client's `fund`, its parameters in call order with whether each defaults to
 * None, its argument rules in the order they run, and its docstring.
 */
#include "fund_queries.hpp"

namespace fund_queries {

// Builds the table once, on the first call, and hands every caller a reference to that same static
// vector.
const std::vector<Query> &queries() {
  static const std::vector<Query> table = {
      {"all_instruments", {{"date", true}}, {{"date", Rule::kDate}},
       "Every fund, as of `date` (today when None)."},
      {"instruments", {{"order_book_ids", false}}, {{"order_book_ids", Rule::kTextOrList}},
       "The records of one fund or of a list of funds."},
      {"get_holdings", {{"order_book_id", false}, {"date", true}},
       {{"order_book_id", Rule::kText}, {"date", Rule::kDate}},
       "A fund's holdings as of `date`."},
      {"get_asset_allocation", {{"order_book_id", false}, {"date", true}},
       {{"order_book_id", Rule::kText}, {"date", Rule::kDate}},
       "A fund's asset allocation as of `date`."},
      {"get_dividend", {{"order_book_id", false}}, {{"order_book_id", Rule::kText}},
       "A fund's dividends."},
      {"get_split", {{"order_book_id", false}}, {{"order_book_id", Rule::kText}},
       "A fund's splits."},
      {"get_manager", {{"order_book_ids", false}}, {{"order_book_ids", Rule::kTextOrList}},
       "The managers of one fund or of a list of funds."},
      {"get_nav",
       {{"order_book_ids", false}, {"start_date", true}, {"end_date", true}, {"fields", true}},
       {{"order_book_ids", Rule::kTextOrList},
        {"start_date", Rule::kDate},
        {"end_date", Rule::kDate},
        {"fields", Rule::kNavFields}},
       "Net values of one fund or of a list of funds over a date range."},
      {"get_ratings", {{"order_book_id", false}, {"date", true}},
       {{"order_book_id", Rule::kText}, {"date", Rule::kDate}},
       "A fund's ratings as of `date`."},
      {"get_units_change", {{"order_book_id", false}, {"date", true}},
       {{"order_book_id", Rule::kText}, {"date", Rule::kDate}},
       "The changes of a fund's units as of `date`."},
  };
  return table;
}

}  // namespace fund_queries

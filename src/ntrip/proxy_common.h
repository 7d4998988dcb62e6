#pragma once
// Helpers the two NTRIP proxies share: user lists ("alice;bob;" or "*"), file-name pieces made
// from what a rover sends, and the grid cell that groups rovers onto one upstream connection.
// Pure functions; safe from any thread.
#include <string>
#include <string_view>

namespace ntrip {

// A list names each user followed by ";". The list is split at ";" and names are compared
// whole, so "ice" is not selected by "alice;". With star_selects_all, the list "*" alone
// selects every user, the anonymous (empty) one included; otherwise the empty user is never
// selected.
bool UserListSelects(std::string_view list, std::string_view user, bool star_selects_all);

// The text with "..", "/", "\" and ":" replaced by "_", so a user name or address cannot move
// a recording out of its folder or name a device.
std::string SafeFileNamePart(std::string_view text);

// text with every from (not empty) replaced by to, left to right.
std::string ReplaceEvery(std::string text, std::string_view from, std::string_view to);

// One grid cell: its id ("%.4f,%.4f" of the centre) and the centre, in degrees, rounded to 4
// decimals with halves away from zero.
struct GridCellId {
  std::string id;
  double lng = 0;
  double lat = 0;
};
// The cell of (lng, lat) for cells grid_length_km long (0.0095596713 degrees of longitude and
// 1/111 degree of latitude per km); a length of 0 or less is logged and taken as 1 km. Columns
// and rows are truncated toward zero, so cell 0 spans both sides of 0.
GridCellId CalcuGridIdAndPosi(double lng, double lat, double grid_length_km);

}  // namespace ntrip

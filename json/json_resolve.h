// Resolving a split path against a tree. Internal to the library.
#pragma once

#include "json_path.h"

namespace zir {

struct JsonNode;

// Reading never changes the tree: nullptr when a step finds nothing. A key
// step needs an Object; an index step takes an Array's element or an
// Object's member at that position of the insertion order.
JsonNode* ResolveForReading(JsonNode* start, const JsonPath& path);

// Writing creates and converts what stands in the way: a key step makes the
// node an Object and adds a Null member when the name is missing; an index
// step makes it an Array and pads it with Nulls up to the index. nullptr for
// a negative index or when memory runs out (containers made on the way stay).
JsonNode* ResolveForWriting(JsonNode* start, const JsonPath& path);

}  // namespace zir

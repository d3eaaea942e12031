// The how-to text for recipe writers: what an AI client reads before writing its first recipe.
#pragma once

#include <string_view>

namespace korvo::authoring {

// "HOW TO WRITE A RECIPE (Quen Engine)": the recipe object and its step fields, every kind of
// step with its options, the placeholders, good habits and an example. One text for every client.
std::string_view RecipeHelp();

}  // namespace korvo::authoring

// check_bench.h
// The check() benchmarks are registered at run time, one per cell of rule
// kind, rule count, payload type and size. Called once from main().
#pragma once

void register_check_benchmarks();

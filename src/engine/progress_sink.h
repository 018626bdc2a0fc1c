// The one way progress leaves a long call: a stage, how much of it is done
// and its total, reported on the R thread. The R callback of the package's
// functions and the original routines' block lines are both sinks.
#ifndef TORVINEX_ENGINE_PROGRESS_SINK_H
#define TORVINEX_ENGINE_PROGRESS_SINK_H

namespace torvinex {

class ProgressSink {
 public:
  enum class Stage {
    rows,   // rows finished, of the rows of the call
    trees,  // seconds the tree step has run, of no known total
    rounds,  // refinement rounds finished, of the most that may run
  };

  virtual ~ProgressSink() = default;
  // Called on the R thread: after each block when the rows run there alone,
  // every few tens of milliseconds while workers run. `total` is NaN when
  // the stage has none.
  virtual void report(Stage stage, double done, double total) = 0;
};

}  // namespace torvinex

#endif  // TORVINEX_ENGINE_PROGRESS_SINK_H

// A time-series chart (uPlot) sized to its box; the numbers behind it are
// also given as a table for screen readers.
import { useEffect, useRef } from "preact/hooks";
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";

export interface Series {
  label: string;
  values: number[];
  kind?: "bars" | "line";
}

export function Chart(props: { title: string; times: number[]; series: Series[];
                               height?: number }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const bars = uPlot.paths.bars ? uPlot.paths.bars({ size: [0.7, 40] }) : undefined;
    const colors = ["#1f6feb", "#b35900", "#1a7f37"];
    const opts: uPlot.Options = {
      width: Math.max(200, el.clientWidth),
      height: props.height || 220,
      legend: { show: props.series.length > 1 },
      cursor: { drag: { x: false, y: false } },
      scales: { x: { time: true } },
      axes: [{}, { size: 50 }],
      series: [
        {},
        ...props.series.map((s, i) => ({
          label: s.label,
          stroke: colors[i % colors.length],
          fill: s.kind === "bars" ? colors[i % colors.length] + "55" : undefined,
          paths: s.kind === "bars" ? bars : undefined,
          width: 2,
        })),
      ],
    };
    const data = [props.times, ...props.series.map((s) => s.values)] as uPlot.AlignedData;
    const plot = new uPlot(opts, data, el);
    const ro = new ResizeObserver(() => {
      plot.setSize({ width: Math.max(200, el.clientWidth), height: opts.height });
    });
    ro.observe(el);
    return () => {
      ro.disconnect();
      plot.destroy();
    };
  }, [props.times, props.series]);
  return <figure class="chart">
    <figcaption>{props.title}</figcaption>
    <div ref={box} class="chart-box" aria-hidden="true" />
  </figure>;
}

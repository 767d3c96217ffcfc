// Stands in for a view that is not built yet.
export function Placeholder({ title }: { title: string }) {
  return (
    <div className="mx-auto max-w-2xl p-8">
      <h1 className="font-display text-2xl font-medium text-text-primary">{title}</h1>
      <p className="mt-2 text-sm text-text-muted">Coming soon.</p>
    </div>
  );
}

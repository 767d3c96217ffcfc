import { X } from "lucide-react";
import { Button } from "../components/ui/button";

// Placeholder band until the banner with its own check and installation is built.
export function UpdateBanner({ onDismiss }: { onDismiss: () => void }) {
  return (
    <div className="ml-20 flex items-center justify-between border-b border-shadow-dark/20 bg-surface-raised px-6 py-4 text-sm text-text-secondary">
      <span>An update is available.</span>
      <Button variant="ghost" size="icon-sm" title="Dismiss" onClick={onDismiss}>
        <X className="h-4 w-4" />
      </Button>
    </div>
  );
}

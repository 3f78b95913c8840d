export function ErrorBar({ text, onClear }: { text: string; onClear: () => void }) {
  if (!text) return null;
  return (
    <div className="error-bar" role="alert" onClick={onClear}>
      {text}
    </div>
  );
}

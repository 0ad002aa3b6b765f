import { Spinner } from '@nextui-org/react';
import { ArrowsRightLeftIcon } from '@heroicons/react/24/outline';

export function StatusIconBox({ running, starting }: { running: boolean; starting: boolean }) {
  const look = running ? 'bg-success/10 text-success' : 'bg-default/50 text-foreground/30';
  return (
    <div
      className={`flex h-7 w-7 flex-none items-center justify-center rounded-small ${look}`}
      data-status={starting ? 'starting' : running ? 'running' : 'idle'}
    >
      {starting ? (
        <Spinner size="sm" color="success" />
      ) : (
        <ArrowsRightLeftIcon className="h-5 w-5" aria-hidden="true" />
      )}
    </div>
  );
}
